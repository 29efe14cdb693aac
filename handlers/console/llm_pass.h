// The pieces of the formatting pass that stand on their own: how many of its
// runs may go at once, and the check that the model kept every field.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

// VELMAR_LLM_CONCURRENCY: how many formatting passes may talk to the model at once.
inline constexpr const char* kLLMConcurrencyEnv = "VELMAR_LLM_CONCURRENCY";
inline constexpr size_t kDefaultLLMConcurrency = 4;
size_t LLMConcurrencyFromEnv();

// Compares the field places ("[F3]" placeholders and field shortcodes, by
// index) of the model's input and output as multisets. Returns the error text
// naming what went missing, was doubled or was made up, or nothing when both
// hold the same places.
std::optional<std::string> FieldPlacesChanged(std::string_view input, std::string_view output);

// Compares the words (runs of letters and digits, in lower case) of the
// model's input and output as multisets. Returns the error text when the
// output lost more than a tenth of the input's words, else nothing.
std::optional<std::string> WordsLost(std::string_view input, std::string_view output);

}  // namespace handlers
