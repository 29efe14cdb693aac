// The bounded decoders: qpdf's Flate inflater, run-length decoder and the LZW decoder and
// predictors written here (qpdf keeps its own private), each followed by a count of what it
// writes. What they decode is the same as qpdf's own decoders give.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFStreamFilter.hh>
#include <stdexcept>
#include <vector>

#include "pdfstream/pdfstream.h"

namespace pdfstream {

void checkStreamBytes(int64_t streamBytes);

namespace {

// Written once at start, before any document is read; only read after.
StreamLimits limits;
std::once_flag installed;

// The first pipeline of each bounded filter: a filter whose output goes into another one's
// decodes to bytes that are not yet the stream's.
class Bounded {
 public:
  virtual ~Bounded() = default;
};

// What reaches it, passed on, counted against the bounds first: against the stream's at every
// filter, against the document's total at the stream's last bounded filter only.
class Counter final : public Pipeline {
 public:
  Counter(Pipeline* next, bool last) : Pipeline("decoded bytes", next), last_(last) {}
  void write(unsigned char const* data, size_t len) override {
    count_ += static_cast<int64_t>(len);
    DecodeBudget* b = CurrentBudget();
    if (b != nullptr) {
      b->Charge(last_ ? static_cast<int64_t>(len) : 0, count_);
    } else {
      checkStreamBytes(count_);
    }
    getNext()->write(data, len);
  }
  void finish() override { getNext()->finish(); }

 private:
  bool last_;
  int64_t count_ = 0;
};

// qpdf passes the inflater's warnings on when it finds one at the head of a filter.
class Inflater final : public Pl_Flate, public Bounded {
 public:
  explicit Inflater(Pipeline* next) : Pl_Flate("stream inflate", next, Pl_Flate::a_inflate) {}
};

class RunLengthDecoder final : public Pl_RunLength, public Bounded {
 public:
  explicit RunLengthDecoder(Pipeline* next) : Pl_RunLength("runlength decode", next, Pl_RunLength::a_decode) {}
};

// LZW as PDF uses it: codes of 9 to 12 bits, most significant bit first; 256 clears the table,
// 257 ends the data; with early change the code grows one code before the table needs it.
class LZWDecoder final : public Pipeline, public Bounded {
 public:
  LZWDecoder(Pipeline* next, bool earlyChange) : Pipeline("lzw decode", next), early_(earlyChange ? 1 : 0) {
    for (unsigned i = 0; i < 256; ++i) {
      prefix_[i] = kNone;
      suffix_[i] = first_[i] = static_cast<unsigned char>(i);
      length_[i] = 1;
    }
    reset();
  }

  void write(unsigned char const* data, size_t len) override {
    for (size_t i = 0; i < len && !ended_; ++i) {
      bits_ = (bits_ << 8) | data[i];
      held_ += 8;
      while (held_ >= width_ && !ended_) {
        held_ -= width_;
        code((bits_ >> held_) & ((1u << width_) - 1));
      }
      bits_ &= (1u << held_) - 1;
    }
  }

  void finish() override {
    flush();
    getNext()->finish();
  }

 private:
  static constexpr unsigned kClear = 256, kEnd = 257, kFirst = 258, kTable = 4096;
  static constexpr unsigned kNone = kTable;
  static constexpr size_t kBatch = 65536;

  void reset() {
    next_ = kFirst;
    width_ = 9;
    prev_ = kNone;
  }

  void code(unsigned c) {
    if (c == kClear) {
      reset();
      return;
    }
    if (c == kEnd) {
      ended_ = true;
      return;
    }
    if (prev_ == kNone) {
      if (c >= kClear) throw std::runtime_error("LZW decode: bad code");
      emit(c);
      prev_ = c;
      return;
    }
    unsigned char first = 0;
    if (c < next_) {
      emit(c);
      first = firstOf(c);
    } else if (c == next_ && next_ < kTable) {
      // The code being defined: the previous string and its own first byte.
      first = firstOf(prev_);
      emit(prev_);
      out_.push_back(first);
    } else {
      throw std::runtime_error("LZW decode: bad code");
    }
    if (next_ < kTable) {
      prefix_[next_] = static_cast<uint16_t>(prev_);
      suffix_[next_] = first;
      first_[next_] = first_[prev_];
      length_[next_] = static_cast<uint16_t>(length_[prev_] + 1);
      ++next_;
      if (width_ < 12 && next_ + early_ >= (1u << width_)) ++width_;
    }
    prev_ = c;
    if (out_.size() >= kBatch) flush();
  }

  unsigned char firstOf(unsigned c) const { return first_[c]; }

  // The string of code c, written at the end of the output.
  void emit(unsigned c) {
    size_t n = length_[c];
    size_t end = out_.size() + n;
    out_.resize(end);
    for (size_t i = end; i-- > end - n;) {
      out_[i] = suffix_[c];
      c = prefix_[c];
    }
  }

  void flush() {
    if (out_.empty()) return;
    getNext()->write(out_.data(), out_.size());
    out_.clear();
  }

  unsigned early_;
  std::array<uint16_t, kTable> prefix_{};
  std::array<unsigned char, kTable> suffix_{}, first_{};
  std::array<uint16_t, kTable> length_{};
  unsigned next_ = kFirst, width_ = 9, prev_ = kNone;
  uint32_t bits_ = 0;
  unsigned held_ = 0;
  bool ended_ = false;
  std::vector<unsigned char> out_;
};

// The bytes of one row of samples: columns x colors samples of bpc bits, whole bytes.
size_t rowBytes(int columns, int colors, int bpc) {
  if (columns < 1 || colors < 1) throw std::runtime_error("predictor: invalid columns or colors");
  unsigned long long bits = static_cast<unsigned long long>(columns) * static_cast<unsigned long long>(colors) *
                            static_cast<unsigned long long>(bpc);
  unsigned long long bytes = (bits + 7) / 8;
  if (bytes == 0 || bytes > (1u << 30)) throw std::runtime_error("predictor: invalid row size");
  return static_cast<size_t>(bytes);
}

// The PNG predictors: each row starts with its own filter type (None, Sub, Up, Average, Paeth)
// against the row above (zero above the first). A short last row is padded with zeros.
class PNGDecoder final : public Pipeline {
 public:
  PNGDecoder(Pipeline* next, int columns, int colors, int bpc)
      : Pipeline("png decode", next),
        pixel_(static_cast<size_t>((colors * bpc + 7) / 8)),
        row_(rowBytes(columns, colors, bpc)),
        cur_(row_ + 1, 0),
        prev_(row_ + 1, 0) {
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
      throw std::runtime_error("PNG predictor: bits per component not 1, 2, 4, 8 or 16");
  }

  void write(unsigned char const* data, size_t len) override {
    while (len > 0) {
      size_t n = std::min(len, cur_.size() - pos_);
      std::copy(data, data + n, cur_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ += n;
      data += n;
      len -= n;
      if (pos_ == cur_.size()) row();
    }
  }

  void finish() override {
    if (pos_ > 0) {
      std::fill(cur_.begin() + static_cast<std::ptrdiff_t>(pos_), cur_.end(), 0);
      row();
    }
    getNext()->finish();
  }

 private:
  void row() {
    unsigned char* x = cur_.data() + 1;
    const unsigned char* up = prev_.data() + 1;
    switch (cur_[0]) {
      case 1:
        for (size_t i = pixel_; i < row_; ++i) x[i] = static_cast<unsigned char>(x[i] + x[i - pixel_]);
        break;
      case 2:
        for (size_t i = 0; i < row_; ++i) x[i] = static_cast<unsigned char>(x[i] + up[i]);
        break;
      case 3:
        for (size_t i = 0; i < row_; ++i) {
          int left = i >= pixel_ ? x[i - pixel_] : 0;
          x[i] = static_cast<unsigned char>(x[i] + (left + up[i]) / 2);
        }
        break;
      case 4:
        for (size_t i = 0; i < row_; ++i) {
          int a = i >= pixel_ ? x[i - pixel_] : 0, b = up[i], c = i >= pixel_ ? up[i - pixel_] : 0;
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          x[i] = static_cast<unsigned char>(x[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
      default:  // 0, and unknown types, as they are
        break;
    }
    getNext()->write(x, row_);
    std::swap(cur_, prev_);
    pos_ = 0;
  }

  size_t pixel_, row_;
  std::vector<unsigned char> cur_, prev_;
  size_t pos_ = 0;
};

// The TIFF predictor: each sample the difference from the one before it in its row (of the
// same colour), modulo its bits. A short last row is padded with zeros.
class TIFFDecoder final : public Pipeline {
 public:
  TIFFDecoder(Pipeline* next, int columns, int colors, int bpc)
      : Pipeline("tiff decode", next),
        columns_(static_cast<size_t>(columns)),
        colors_(static_cast<size_t>(colors)),
        bpc_(static_cast<unsigned>(bpc)),
        row_(rowBytes(columns, colors, bpc)),
        cur_(row_, 0),
        out_(row_, 0),
        last_(colors_, 0) {
    if (bpc < 1 || bpc > 16) throw std::runtime_error("TIFF predictor: bits per component not 1 to 16");
  }

  void write(unsigned char const* data, size_t len) override {
    while (len > 0) {
      size_t n = std::min(len, row_ - pos_);
      std::copy(data, data + n, cur_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ += n;
      data += n;
      len -= n;
      if (pos_ == row_) row();
    }
  }

  void finish() override {
    if (pos_ > 0) {
      std::fill(cur_.begin() + static_cast<std::ptrdiff_t>(pos_), cur_.end(), 0);
      row();
    }
    getNext()->finish();
  }

 private:
  void row() {
    std::fill(last_.begin(), last_.end(), 0);
    if (bpc_ == 8) {
      for (size_t i = 0; i < row_; ++i) {
        unsigned& last = last_[i % colors_];
        last = (last + cur_[i]) & 0xff;
        out_[i] = static_cast<unsigned char>(last);
      }
    } else {
      std::fill(out_.begin(), out_.end(), 0);
      const unsigned mask = (1u << bpc_) - 1;
      size_t bit = 0;
      for (size_t s = 0; s < columns_ * colors_; ++s, bit += bpc_) {
        unsigned& last = last_[s % colors_];
        last = (last + get(bit)) & mask;
        put(bit, last);
      }
    }
    getNext()->write(out_.data(), row_);
    pos_ = 0;
  }

  // The sample of bpc_ bits at bit offset bit of the row, most significant bit first.
  unsigned get(size_t bit) const {
    unsigned v = 0;
    for (unsigned k = 0; k < bpc_; ++k, ++bit) v = (v << 1) | ((cur_[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
  }
  void put(size_t bit, unsigned v) {
    for (unsigned k = bpc_; k-- > 0; ++bit)
      if ((v >> k) & 1u) out_[bit / 8] = static_cast<unsigned char>(out_[bit / 8] | (0x80u >> (bit % 8)));
  }

  size_t columns_, colors_;
  unsigned bpc_;
  size_t row_;
  std::vector<unsigned char> cur_, out_;
  std::vector<unsigned> last_;
  size_t pos_ = 0;
};

// One filter of one stream's /Filter, as qpdf asks for it: parameters first, then the pipeline.
class BoundedFilter final : public QPDFStreamFilter {
 public:
  enum class Kind { Flate, LZW, RunLength };
  explicit BoundedFilter(Kind kind) : kind_(kind) {}

  // The parameters qpdf's own decoders accept; anything else leaves the stream undecoded, as
  // they would.
  bool setDecodeParms(QPDFObjectHandle parms) override {
    if (kind_ == Kind::RunLength || parms.isNull()) return true;
    if (!parms.isDictionary()) return true;
    bool ok = true;
    for (const auto& key : parms.getKeys()) {
      auto value = parms.getKey(key);
      if (key == "/Predictor" || key == "/Columns" || key == "/Colors" || key == "/BitsPerComponent" ||
          (kind_ == Kind::LZW && key == "/EarlyChange")) {
        if (!value.isInteger()) {
          ok = false;
          continue;
        }
        int v = value.getIntValueAsInt();
        if (key == "/Predictor") {
          predictor_ = v;
          ok = ok && (v == 1 || v == 2 || (v >= 10 && v <= 15));
        } else if (key == "/Columns") {
          columns_ = v;
        } else if (key == "/Colors") {
          colors_ = v;
        } else if (key == "/BitsPerComponent") {
          bpc_ = v;
        } else {
          early_ = v == 1;
          ok = ok && (v == 0 || v == 1);
        }
      }
    }
    return ok && !(predictor_ > 1 && columns_ == 0);
  }

  Pipeline* getDecodePipeline(Pipeline* next) override {
    bool last = dynamic_cast<Bounded*>(next) == nullptr;
    if (predictor_ >= 10) {
      next = keep(std::make_unique<PNGDecoder>(next, columns_, colors_, bpc_));
    } else if (predictor_ == 2) {
      next = keep(std::make_unique<TIFFDecoder>(next, columns_, colors_, bpc_));
    }
    next = keep(std::make_unique<Counter>(next, last));
    switch (kind_) {
      case Kind::Flate:
        return keep(std::make_unique<Inflater>(next));
      case Kind::LZW:
        return keep(std::make_unique<LZWDecoder>(next, early_));
      case Kind::RunLength:
        break;
    }
    return keep(std::make_unique<RunLengthDecoder>(next));
  }

 private:
  Pipeline* keep(std::unique_ptr<Pipeline> p) {
    pipelines_.push_back(std::move(p));
    return pipelines_.back().get();
  }

  Kind kind_;
  int predictor_ = 1, columns_ = 0, colors_ = 1, bpc_ = 8;
  bool early_ = true;
  std::vector<std::unique_ptr<Pipeline>> pipelines_;
};

void install() {
  using Kind = BoundedFilter::Kind;
  for (auto [name, kind] :
       {std::pair{"/FlateDecode", Kind::Flate}, {"/LZWDecode", Kind::LZW}, {"/RunLengthDecode", Kind::RunLength}}) {
    QPDF::registerStreamFilter(name, [kind] { return std::make_shared<BoundedFilter>(kind); });
  }
}

}  // namespace

void ConfigureStreamLimits(const StreamLimits& l) {
  limits = l;
  std::call_once(installed, install);
}

const StreamLimits& Limits() { return limits; }

void ensureInstalled() { std::call_once(installed, install); }

}  // namespace pdfstream
