/*
 * Every change here starts from the current corrections and ends as a complete new set. Add,
 * Remove and Restore load the state through context(), edit a copy of it, and hand it to store()
 * with the indexes that vanish and those that appear. store() writes the edits first and adapts
 * the custom Markdown afterwards; once the edits are in, a Markdown failure is logged and the
 * change still succeeds. The text functions work on byte offsets into the exact text that was
 * searched, so an offset holds only until that text is altered.
 */
#include "service/box_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "base/log.h"
#include "pdfprocessor/pdfprocessor.h"
#include "service/stored_document.h"
#include "shortcode/shortcode.h"

namespace service {

namespace {

constexpr std::string_view kPlaceholderFormat = "[F{}]";

// Where a field is first placed in a text: its start and end, by index.
struct Span {
  // Byte offsets, half open: To is one past the last byte of the place.
  size_t From = 0;
  size_t To = 0;
};
// A field placed several times keeps its first span, since try_emplace ignores later ones. Places
// that carry no field are skipped.
std::map<int64_t, Span> firstPlaces(std::string_view text) {
  std::map<int64_t, Span> out;
  for (const auto& p : shortcode::FindPlaces(text)) {
    if (p.F) out.try_emplace(p.F->Idx, Span{p.Offset, p.Offset + p.Text.size()});
  }
  return out;
}

size_t lineEnd(std::string_view text, size_t at) {
  size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

// The search starts one byte before at, so a newline at that position counts as the end of its own
// line: in "ab\ncd", 2 gives 0 and 4 gives 3. Zero is handled apart because at - 1 would wrap
// around and search the whole text.
size_t lineStart(std::string_view text, size_t at) {
  size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Whether the line holding at is a row of a table, which a paragraph put after it would break.
bool inTable(std::string_view text, size_t at) {
  size_t start = lineStart(text, at);
  while (start < text.size() && text[start] == ' ') ++start;
  return start < text.size() && text[start] == '|';
}

}  // namespace

// Copies the stretches between the field's places; from marks the end of the last piece dropped.
// This relies on the places coming in text order.
std::string WithoutFieldPlaces(std::string_view markdown, int64_t idx) {
  std::string out;
  size_t from = 0;
  for (const auto& p : shortcode::FindPlaces(markdown)) {
    if (!p.F || p.F->Idx != idx) continue;
    size_t start = p.Offset, end = p.Offset + p.Text.size();
    // One space beside it goes with it, so that no double space is left.
    if (end < markdown.size() && markdown[end] == ' ') {
      // "a [F3] b" becomes "a b".
      ++end;
    } else if (start > from && markdown[start - 1] == ' ') {
      // Reached when no space follows, as in "a [F3]", which becomes "a". The test against from
      // keeps a space already dropped with the previous place from being taken twice: in "[F3]
      // [F3]" the second start would fall below from, and the unsigned length would wrap.
      --start;
    }
    out.append(markdown.substr(from, start - from));
    from = end;
  }
  out.append(markdown.substr(from));
  return out;
}

std::string WithFieldPlace(std::string_view markdown, std::string_view generated, int64_t idx) {
  auto mine = firstPlaces(markdown);
  if (mine.contains(idx)) return std::string(markdown);
  std::string placeholder = fmt::format(fmt::runtime(kPlaceholderFormat), idx);
  auto genPlaces = shortcode::FindPlaces(generated);
  auto at = std::find_if(genPlaces.begin(), genPlaces.end(), [&](const auto& p) { return p.F && p.F->Idx == idx; });
  std::string out(markdown);
  if (at != genPlaces.end()) {
    // This offset belongs to the generated text, while the spans in mine belong to markdown. Those
    // spans stay valid for out because each insertion below returns at once.
    const size_t here = at->Offset;
    // The nearest field before it, in the generated text, that the text places too.
    for (auto it = std::make_reverse_iterator(at); it != genPlaces.rend(); ++it) {
      if (!it->F || !mine.contains(it->F->Idx)) continue;
      Span there = mine[it->F->Idx];
      // A line break between the two places in the generated text means the field stands on a line
      // of its own there.
      bool ownLine = generated.substr(it->Offset, here - it->Offset).find('\n') != std::string_view::npos;
      if (ownLine && !inTable(out, there.To)) {
        // Goes after the whole line, so text behind the neighbour stays with it: "[F1] name"
        // becomes "[F1] name", a blank line, then "[F2]".
        out.insert(lineEnd(out, there.To), "\n\n" + placeholder);
      } else {
        out.insert(there.To, " " + placeholder);
      }
      return out;
    }
    // Else the nearest one after it.
    for (auto it = std::next(at); it != genPlaces.end(); ++it) {
      if (!it->F || !mine.contains(it->F->Idx)) continue;
      Span there = mine[it->F->Idx];
      bool ownLine = generated.substr(here, it->Offset - here).find('\n') != std::string_view::npos;
      if (ownLine && !inTable(out, there.From)) {
        out.insert(lineStart(out, there.From), placeholder + "\n\n");
      } else {
        out.insert(there.From, placeholder + " ");
      }
      return out;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines were stripped above, so exactly one blank line separates the placeholder
  // from the text. An empty text becomes just the placeholder and a newline.
  out += (out.empty() ? "" : "\n\n") + placeholder + "\n";
  return out;
}

BoxEditor::BoxEditor(std::shared_ptr<db::DB> database, std::shared_ptr<FileStore> files,
                     std::shared_ptr<DocCache> cache)
    : db_(std::move(database)), files_(std::move(files)), cache_(std::move(cache)) {}

base::Result<BoxEditor::Context> BoxEditor::context(const models::PDF& pdf) {
  StoredDocument file(*files_, pdf.MD5Hash);
  if (!file.Exists()) return base::NotFound(std::string(kStoredFileNotFound));
  Context c;
  c.BaseCopy = files_->FormPathOf(pdf.MD5Hash);
  if (files_->Derived().Known(pdf.MD5Hash) != DerivedForms::Form::Derived) {
    return base::Conflict(std::string(kOwnFieldsNotEditable));
  }
  auto found = cache_->Fields(pdf.MD5Hash, c.BaseCopy);
  if (!found) return base::Wrap("reading the found fields", found.error());
  // Found boxes hold the indexes 0 to Found - 1; added ones continue from Found.
  c.Found = static_cast<int64_t>((*found)->size());
  auto latest = db::LatestBoxEdits(*db_, pdf.ID);
  if (!latest) return std::unexpected(latest.error());
  if (*latest) {
    auto edits = ParseBoxEdits((*latest)->Edits, (*latest)->Version);
    if (!edits) return std::unexpected(edits.error());
    c.Current = std::move(*edits);
  }
  return c;
}

base::Result<BoxState> BoxEditor::State(const models::PDF& pdf) {
  auto c = context(pdf);
  if (!c) {
    // context() reports a PDF with its own fields as a Conflict, which is an ordinary answer here,
    // not a failure.
    if (c.error().Is(base::ErrorKind::Conflict)) return BoxState{};
    return std::unexpected(c.error());
  }
  BoxState s;
  s.Editable = true;
  s.Found = c->Found;
  s.Edits = std::move(c->Current);
  auto rows = db::ListBoxEdits(*db_, pdf.ID);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto edits = ParseBoxEdits(row.Edits, row.Version);
    if (!edits) return std::unexpected(edits.error());
    // A box that was added and later removed counts in neither number. With 10 found boxes, added
    // 10 and 11, and removed 3 and 11, this gives 1 shown and 1 removed.
    size_t shown = std::count_if(edits->Added.begin(), edits->Added.end(),
                                 [&](const AddedBox& a) { return !edits->Removed.contains(a.Idx); });
    size_t removed =
        std::count_if(edits->Removed.begin(), edits->Removed.end(), [&](int64_t i) { return i < s.Found; });
    s.Versions.push_back({row.Version, row.CreatedAt, shown, removed});
  }
  return s;
}

base::Result<BoxChange> BoxEditor::Add(const models::PDF& pdf, int page, const std::array<double, 4>& view,
                                       const std::string& kind) {
  if (std::find(std::begin(kAddedKinds), std::end(kAddedKinds), kind) == std::end(kAddedKinds)) {
    return base::Invalid("kind must be one of text, textarea, checkbox");
  }
  auto c = context(pdf);
  if (!c) return std::unexpected(c.error());
  auto rect = pdfprocessor::PageRectOfView(c->BaseCopy, page, view);
  if (!rect) return std::unexpected(rect.error());
  // Checked after the conversion because view holds parts of the page while the limit is in
  // points.
  if ((*rect)[2] - (*rect)[0] < kMinBoxPoints || (*rect)[3] - (*rect)[1] < kMinBoxPoints) {
    return base::Invalid(
        fmt::format("the box is too small: it must be at least {} points wide and tall", kMinBoxPoints));
  }
  BoxEdits next = c->Current;
  // Removed boxes stay in Added, so its size never shrinks and no index is given out twice: with
  // 10 found and two added, the next is 12 even if 11 was removed.
  AddedBox box{c->Found + static_cast<int64_t>(next.Added.size()), page, *rect, kind};
  next.Added.push_back(box);
  auto change = store(pdf, *c, std::move(next), {}, {box.Idx});
  if (change) change->Idx = box.Idx;
  return change;
}

base::Result<BoxChange> BoxEditor::Remove(const models::PDF& pdf, int64_t idx) {
  auto c = context(pdf);
  if (!c) return std::unexpected(c.error());
  if (idx < 0 || idx >= c->Found + static_cast<int64_t>(c->Current.Added.size())) {
    return base::Invalid(fmt::format("the document has no box F{}", idx));
  }
  if (c->Current.Removed.contains(idx)) return base::Conflict(fmt::format("box F{} is removed already", idx));
  BoxEdits next = c->Current;
  next.Removed.insert(idx);
  auto change = store(pdf, *c, std::move(next), {idx}, {});
  if (change) change->Idx = idx;
  return change;
}

base::Result<BoxChange> BoxEditor::Restore(const models::PDF& pdf, int64_t version) {
  auto c = context(pdf);
  if (!c) return std::unexpected(c.error());
  // Left empty for version 0, so nothing found is removed and every added box is.
  BoxEdits target;
  if (version != 0) {
    auto rows = db::ListBoxEdits(*db_, pdf.ID);
    if (!rows) return std::unexpected(rows.error());
    auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.Version == version; });
    if (row == rows->end()) return base::NotFound(std::string(kBoxVersionNotFound));
    auto edits = ParseBoxEdits(row->Edits, row->Version);
    if (!edits) return std::unexpected(edits.error());
    target = std::move(*edits);
  }
  // Every box ever added keeps its index; those the version did not have are removed.
  BoxEdits next;
  next.Added = c->Current.Added;
  // Say the version had box 10 and had removed 3, and box 11 came later: the new set keeps 10 and
  // 11 in Added and removes 3 and 11.
  next.Removed = target.Removed;
  for (const auto& a : next.Added) {
    bool had = std::any_of(target.Added.begin(), target.Added.end(), [&](const AddedBox& t) { return t.Idx == a.Idx; });
    if (!had) next.Removed.insert(a.Idx);
  }
  std::set<int64_t> gone, back;
  std::set_difference(next.Removed.begin(), next.Removed.end(), c->Current.Removed.begin(), c->Current.Removed.end(),
                      std::inserter(gone, gone.end()));
  std::set_difference(c->Current.Removed.begin(), c->Current.Removed.end(), next.Removed.begin(), next.Removed.end(),
                      std::inserter(back, back.end()));
  // Added is carried over as it is, so equal Removed sets mean equal edits, and no version is
  // stored.
  if (gone.empty() && back.empty()) {
    BoxChange same;
    same.Edits = c->Current;
    same.Unchanged = true;
    return same;
  }
  return store(pdf, *c, std::move(next), gone, back);
}

base::Result<BoxChange> BoxEditor::store(const models::PDF& pdf, const Context& c, BoxEdits next,
                                         const std::set<int64_t>& gone, const std::set<int64_t>& back) {
  // The version the change was computed from goes along; an empty result becomes a Conflict, since
  // next would otherwise discard edits it never saw.
  auto row = db::CreateBoxEdits(*db_, pdf.ID, c.Current.Version, BoxEditsJSON(next));
  if (!row) return std::unexpected(row.error());
  if (!*row) return base::Conflict(std::string(kBoxesChangedMeanwhile));
  next.Version = (*row)->Version;
  BoxChange change;
  change.Edits = next;
  base::Logf("PDF {}: box edits version {} stored", pdf.ID, next.Version);
  // Without a custom Markdown the generated one, made from the new copy, follows by itself.
  if (!HasCustomMarkdown(pdf)) return change;
  std::string text = *pdf.CustomMarkdown;
  for (int64_t idx : gone) text = WithoutFieldPlaces(text, idx);
  if (!back.empty()) {
    StoredDocument file(*files_, pdf);
    auto generated = file.GeneratedMarkdown(*cache_);
    if (!generated) {
      base::Logf("PDF {}: the Markdown of the corrected boxes failed, their places go at the end: {}", pdf.ID,
                 generated.error());
    }
    // Each result feeds the next call, so a box just placed can serve as the neighbour for the
    // following index. An empty generated text sends the placeholder to the end.
    for (int64_t idx : back) text = WithFieldPlace(text, generated ? **generated : std::string_view(), idx);
  }
  // True, for example, when the removed box had no place in the text; no Markdown version is made
  // then.
  if (text == *pdf.CustomMarkdown) return change;
  auto stored = db::ReplaceCustomMarkdownIf(*db_, pdf.ID, pdf.CustomMarkdown, text);
  if (!stored) {
    base::Logf("PDF {}: saving the Markdown after box edits failed: {}", pdf.ID, stored.error());
    return change;
  }
  if (!*stored) {
    // Saved by someone else meanwhile: their text stands, and the fields list shows what it misses.
    base::Logf("PDF {}: the Markdown changed meanwhile; it is left as saved", pdf.ID);
    return change;
  }
  // By now the text itself is saved; a failure here only leaves MarkdownVersionID empty.
  auto v = db::CreateMarkdownVersion(*db_, pdf.ID, text);
  if (!v) {
    base::Logf("Error saving markdown version: {}", v.error());
  } else {
    change.MarkdownVersionID = *v;
  }
  return change;
}

}  // namespace service
