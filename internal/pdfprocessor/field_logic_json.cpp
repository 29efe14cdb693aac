// The field logic as the API writes it; the browser's port reads the same shapes.
#include "pdfprocessor/field_logic.h"

namespace pdfprocessor {

namespace {

base::JSON ruleJSON(const ValueFormat& f) {
  base::JSON j = {{"kind", f.Kind}};
  if (f.AnyMark) j["any_decimal_mark"] = true;
  if (f.Kind == kFormatNumber) {
    j["decimals"] = f.Decimals;
    j["sep_style"] = f.SepStyle;
    j["neg_style"] = f.NegStyle;
    j["currency"] = f.Currency;
    j["currency_prepend"] = f.CurrencyPrepend;
  } else if (f.Kind == kFormatPercent) {
    j["decimals"] = f.Decimals;
    j["sep_style"] = f.SepStyle;
    j["percent_prepend"] = f.CurrencyPrepend;
  } else if (f.Kind == kFormatDate || f.Kind == kFormatTime) {
    j["pattern"] = f.Pattern;
  } else if (f.Kind == kFormatSpecial) {
    j["special"] = f.Special;
    j["mask"] = f.Pattern;
  }
  return j;
}

template <typename T>
std::optional<T> member(const base::JSON& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  try {
    return it->template get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

base::JSON FormatJSON(const ValueFormat& f, const std::optional<ValueFormat>& keystroke) {
  base::JSON j = ruleJSON(f);
  if (keystroke) j["keystroke"] = ruleJSON(*keystroke);
  return j;
}

base::JSON RangeJSON(const ValueRange& r) {
  if (r.Script) return {{"kind", kFormatScript}};
  base::JSON j = {{"kind", "range"}};
  if (r.Min) j["min"] = *r.Min;
  if (r.Max) j["max"] = *r.Max;
  return j;
}

base::JSON CalculationJSON(const Calculation& c) {
  base::JSON j = {{"kind", c.Kind}};
  if (c.Kind != kCalcScript) j["fields"] = c.Fields;
  if (c.Kind == kCalcExpression) {
    base::JSON program = base::JSON::array();
    for (const auto& s : c.Program) {
      if (!s.Field.empty())
        program.push_back({{"field", s.Field}});
      else if (s.Number)
        program.push_back({{"number", *s.Number}});
      else
        program.push_back({{"op", std::string(1, s.Op)}});
    }
    j["program"] = std::move(program);
  }
  if (c.Order) j["order"] = *c.Order;
  return j;
}

std::optional<ValueFormat> ValueFormatFromJSON(const base::JSON& j) {
  if (!j.is_object()) return std::nullopt;
  ValueFormat f;
  f.Kind = member<std::string>(j, "kind").value_or("");
  f.Decimals = member<int>(j, "decimals").value_or(0);
  f.SepStyle = member<int>(j, "sep_style").value_or(0);
  f.NegStyle = member<int>(j, "neg_style").value_or(0);
  f.Currency = member<std::string>(j, "currency").value_or("");
  f.CurrencyPrepend = member<bool>(j, f.Kind == kFormatPercent ? "percent_prepend" : "currency_prepend")
                          .value_or(f.Kind != kFormatPercent);
  f.Pattern = member<std::string>(j, f.Kind == kFormatSpecial ? "mask" : "pattern").value_or("");
  f.Special = member<std::string>(j, "special").value_or("");
  f.AnyMark = member<bool>(j, "any_decimal_mark").value_or(false);
  if (f.Kind.empty()) return std::nullopt;
  return f;
}

std::optional<Calculation> CalculationFromJSON(const base::JSON& j) {
  if (!j.is_object()) return std::nullopt;
  Calculation c;
  c.Kind = member<std::string>(j, "kind").value_or("");
  c.Fields = member<std::vector<std::string>>(j, "fields").value_or(std::vector<std::string>{});
  c.Order = member<int>(j, "order");
  if (auto p = j.find("program"); p != j.end() && p->is_array()) {
    for (const auto& s : *p) {
      CalcStep step;
      step.Field = member<std::string>(s, "field").value_or("");
      step.Number = member<double>(s, "number");
      auto op = member<std::string>(s, "op").value_or("");
      step.Op = op.size() == 1 ? op[0] : 0;
      c.Program.push_back(std::move(step));
    }
  }
  if (c.Kind.empty()) return std::nullopt;
  return c;
}

}  // namespace pdfprocessor
