// The bounded decoders stand in for qpdf's own in this process: each filter and predictor they
// take over gives the bytes the test encoded and the bytes the qpdf command (qpdf's own decoders,
// in a process of its own) gives; what qpdf would leave undecoded stays undecoded. Past a bound
// a reading stops with the service's words.
#include "pdfstream/pdfstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

std::string deflate(const std::string& in) {
  std::string out;
  Pl_String sink("deflated", nullptr, out);
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  flate.finish();
  return out;
}

std::string runLength(const std::string& in) {
  std::string out;
  Pl_String sink("encoded", nullptr, out);
  Pl_RunLength rl("run-length", &sink, Pl_RunLength::a_encode);
  rl.write(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  rl.finish();
  return out;
}

std::string hex(const std::string& in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + ">";
}

// Bits most significant first, the last byte padded with zeros.
class Bits {
 public:
  void put(unsigned value, unsigned width) {
    for (unsigned k = width; k-- > 0;) {
      acc_ = (acc_ << 1) | ((value >> k) & 1u);
      if (++held_ == 8) {
        out_ += static_cast<char>(acc_);
        acc_ = held_ = 0;
      }
    }
  }
  std::string done() {
    if (held_ > 0) put(0, 8 - held_);
    return out_;
  }

 private:
  std::string out_;
  unsigned acc_ = 0, held_ = 0;
};

// LZW as a PDF writer encodes: a clear code first, a new code for each new string, the code
// growing a bit once the reader's table needs it (one code sooner with early change), the table
// cleared before it is full, and the end code last.
std::string lzw(const std::string& in, bool early) {
  std::map<std::string, unsigned> table;
  unsigned next = 258, width = 9;
  auto reset = [&] {
    table.clear();
    for (unsigned i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = i;
    next = 258;
    width = 9;
  };
  Bits bits;
  reset();
  bits.put(256, width);
  std::string w;
  for (char c : in) {
    std::string wc = w + c;
    if (table.count(wc)) {
      w = wc;
      continue;
    }
    bits.put(table[w], width);
    table[wc] = next++;
    // The reader defines its codes one code behind the writer.
    if (width < 12 && next - 1 + (early ? 1 : 0) >= (1u << width)) ++width;
    if (next >= 4000) {
      bits.put(256, width);
      reset();
    }
    w = std::string(1, c);
  }
  if (!w.empty()) bits.put(table[w], width);
  bits.put(257, width);
  return bits.done();
}

// Rows of bpr bytes filtered with the PNG predictors, row i with type types[i % size].
std::string png(const std::string& raw, size_t bpr, size_t bpp, const std::vector<int>& types) {
  std::string out;
  std::string prev(bpr, '\0');
  for (size_t r = 0; r * bpr < raw.size(); ++r) {
    std::string row = raw.substr(r * bpr, bpr);
    row.resize(bpr, '\0');
    int type = types[r % types.size()];
    out += static_cast<char>(type);
    for (size_t i = 0; i < bpr; ++i) {
      int x = static_cast<unsigned char>(row[i]);
      int a = i >= bpp ? static_cast<unsigned char>(row[i - bpp]) : 0;
      int b = static_cast<unsigned char>(prev[i]);
      int c = i >= bpp ? static_cast<unsigned char>(prev[i - bpp]) : 0;
      int pred = 0;
      if (type == 1) pred = a;
      if (type == 2) pred = b;
      if (type == 3) pred = (a + b) / 2;
      if (type == 4) {
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out += static_cast<char>((x - pred) & 0xff);
    }
    prev = row;
  }
  return out;
}

// Rows of columns x colors samples of bpc bits, each the difference from the sample before it of
// its colour in its row.
std::string tiff(const std::string& raw, int columns, int colors, int bpc) {
  size_t bpr = (static_cast<size_t>(columns * colors * bpc) + 7) / 8;
  std::string out;
  for (size_t r = 0; r * bpr < raw.size(); ++r) {
    std::string row = raw.substr(r * bpr, bpr);
    auto get = [&](size_t s) {
      unsigned v = 0;
      for (int k = 0; k < bpc; ++k) {
        size_t bit = s * static_cast<size_t>(bpc) + static_cast<size_t>(k);
        v = (v << 1) | ((static_cast<unsigned char>(row[bit / 8]) >> (7 - bit % 8)) & 1u);
      }
      return v;
    };
    Bits bits;
    std::vector<unsigned> last(static_cast<size_t>(colors), 0);
    for (size_t s = 0; s < static_cast<size_t>(columns * colors); ++s) {
      unsigned v = get(s), mask = (1u << bpc) - 1;
      bits.put((v - last[s % last.size()]) & mask, static_cast<unsigned>(bpc));
      last[s % last.size()] = v;
    }
    out += bits.done();
  }
  return out;
}

// Bytes that compress and predict unevenly: text with runs and repeats.
std::string sample(size_t n, uint32_t seed) {
  std::string out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 4) {
      case 0:
        out += "BT /F1 12 Tf 72 700 Td (Name of the applicant) Tj ET\n";
        break;
      case 1:
        out += std::string((x >> 8) % 40, static_cast<char>('a' + (x >> 4) % 26));
        break;
      default:
        out += static_cast<char>((x >> 12) & 0xff);
    }
  }
  out.resize(n);
  return out;
}

struct Case {
  std::string name;
  std::string filter, parms;  // PDF syntax; parms "" for none
  std::string encoded;
  std::string decoded;  // "" when qpdf leaves the stream undecoded
};

std::vector<Case> cases() {
  const std::string text = sample(60000, 7);
  const std::string rgb = sample(9 * 21, 3);   // 9 rows of 7 RGB pixels
  const std::string deep = sample(6 * 10, 5);  // 6 rows of 5 16-bit samples
  const std::string bilevel = sample(13, 11);  // 6 rows of 13 pixels, a byte of a 7th
  std::string nibbles = sample(5 * 4, 13);     // 5 rows of 7 4-bit samples
  for (size_t i = 3; i < nibbles.size(); i += 4) nibbles[i] = static_cast<char>(nibbles[i] & 0xf0);  // no pad bits
  const std::string pairs = sample(4 * 16, 17);  // 4 rows of 4 pixels of two 16-bit samples
  std::string bilevelRows = bilevel;             // the short last row comes out padded
  bilevelRows.resize(14, '\0');
  return {
      {"flate", "/FlateDecode", "", deflate(text), text},
      {"flate by its short name", "/Fl", "", deflate(text), text},
      {"flate, PNG rows of every type", "/FlateDecode", "<< /Predictor 15 /Columns 7 /Colors 3 >>",
       deflate(png(rgb, 21, 3, {0, 1, 2, 3, 4})), rgb},
      {"flate, PNG 16-bit", "/FlateDecode", "<< /Predictor 12 /Columns 5 /BitsPerComponent 16 >>",
       deflate(png(deep, 10, 2, {2, 4, 1})), deep},
      {"flate, PNG 1-bit with a short last row", "/FlateDecode", "<< /Predictor 10 /Columns 13 /BitsPerComponent 1 >>",
       deflate(png(bilevel, 2, 1, {0, 3}).substr(0, 20)), bilevelRows},
      {"flate, TIFF 8-bit RGB", "/FlateDecode", "<< /Predictor 2 /Columns 7 /Colors 3 >>", deflate(tiff(rgb, 7, 3, 8)),
       rgb},
      {"flate, TIFF 4-bit", "/FlateDecode", "<< /Predictor 2 /Columns 7 /BitsPerComponent 4 >>",
       deflate(tiff(nibbles, 7, 1, 4)), nibbles},
      {"flate, TIFF 16-bit pairs", "/FlateDecode", "<< /Predictor 2 /Columns 4 /Colors 2 /BitsPerComponent 16 >>",
       deflate(tiff(pairs, 4, 2, 16)), pairs},
      // The example of the PDF reference: 45 258 258 65 259 66 257 in 9-bit codes.
      {"LZW, the reference's example", "/LZWDecode", "", std::string("\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01", 9),
       "-----A---B"},
      {"LZW, codes to 12 bits and cleared tables", "/LZWDecode", "", lzw(text, true), text},
      {"LZW without early change", "/LZWDecode", "<< /EarlyChange 0 >>", lzw(text, false), text},
      {"LZW, PNG rows", "/LZWDecode", "<< /Predictor 12 /Columns 21 >>", lzw(png(rgb, 21, 1, {2}), true), rgb},
      {"run-length", "/RunLengthDecode", "", runLength(text), text},
      {"flate twice", "[/FlateDecode /FlateDecode]", "", deflate(deflate(text)), text},
      {"hexadecimal, then LZW", "[/ASCIIHexDecode /LZWDecode]", "", hex(lzw(text, true)), text},
      {"a predictor qpdf does not know", "/FlateDecode", "<< /Predictor 3 /Columns 4 >>", deflate(text), ""},
      {"a predictor without columns", "/FlateDecode", "<< /Predictor 12 >>", deflate(text), ""},
  };
}

TEST(BoundedDecoders, GiveWhatQpdfsOwnGive) {
  // Ours from here on, in this process.
  pdfstream::ConfigureStreamLimits({});
  const auto all = cases();
  QPDF doc;
  doc.emptyPDF();
  auto list = QPDFObjectHandle::newArray();
  for (const auto& c : all) {
    auto s = doc.newStream();
    s.replaceStreamData(c.encoded, QPDFObjectHandle::parse(c.filter),
                        c.parms.empty() ? QPDFObjectHandle::newNull() : QPDFObjectHandle::parse(c.parms));
    s.setFilterOnWrite(false);
    list.appendItem(s);
  }
  doc.getRoot().replaceKey("/Streams", list);
  testutil::TempDir dir;
  std::string path = (dir.path() / "streams.pdf").string();
  QPDFWriter w(doc, path.c_str());
  w.write();

  QPDF pdf;
  pdf.processFile(path.c_str());
  auto streams = pdf.getRoot().getKey("/Streams");
  ASSERT_EQ(streams.getArrayNItems(), static_cast<int>(all.size()));
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    auto s = streams.getArrayItem(static_cast<int>(i));
    std::string theirs;
    int rc = testutil::RunCommand(
        {"qpdf", "--show-object=" + std::to_string(s.getObjectID()), "--filtered-stream-data", path}, &theirs);
    if (c.decoded.empty()) {
      EXPECT_FALSE(s.pipeStreamData(nullptr, 0, qpdf_dl_generalized)) << c.name;
      EXPECT_THROW(s.getStreamData(qpdf_dl_generalized), std::exception) << c.name;
      EXPECT_NE(rc, 0) << c.name;
      continue;
    }
    std::string ours;
    try {
      auto data = s.getStreamData(qpdf_dl_generalized);
      ours.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(ours, c.decoded) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_EQ(theirs, ours) << c.name;
  }
}

// A stream of n bytes of text deflated twice, in a document of its own.
std::string oneStream(size_t n, int streams = 1) {
  QPDF doc;
  doc.emptyPDF();
  auto list = QPDFObjectHandle::newArray();
  for (int i = 0; i < streams; ++i) {
    auto s = doc.newStream();
    s.replaceStreamData(deflate(deflate(std::string(n, ' '))), QPDFObjectHandle::parse("[/FlateDecode /FlateDecode]"),
                        QPDFObjectHandle::newNull());
    s.setFilterOnWrite(false);
    list.appendItem(s);
  }
  doc.getRoot().replaceKey("/Streams", list);
  QPDFWriter w(doc);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// Bounds restored after each test: they are the process's.
class StreamBounds : public ::testing::Test {
 protected:
  void SetUp() override { pdfstream::ConfigureStreamLimits({.MaxStreamBytes = 1 << 20, .MaxDocumentBytes = 4 << 20}); }
  void TearDown() override { pdfstream::ConfigureStreamLimits({}); }
};

TEST_F(StreamBounds, AStreamStopsPastItsBoundAndADocumentPastItsTotal) {
  struct Row {
    std::string name;
    size_t bytes;
    int streams;
    std::string error;  // "" when every stream decodes whole
  };
  const std::vector<Row> rows = {
      {"a stream at its bound", 1 << 20, 1, ""},
      {"a stream a byte past it", (1 << 20) + 1, 1,
       "the PDF is too large: a stream decodes to more than 1048576 bytes"},
      {"four streams at the bound: the document's total", 1 << 20, 4, ""},
      {"five of them", 1 << 20, 5, "the PDF is too large: its streams decode to more than 4194304 bytes"},
  };
  for (const auto& row : rows) {
    std::string bytes = oneStream(row.bytes, row.streams);
    pdfstream::DecodeBudget budget;
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("bounds", bytes.data(), bytes.size());
    auto st = pdfstream::CheckStreams(pdf, bytes);
    if (row.error.empty()) {
      EXPECT_TRUE(st) << row.name << ": " << st.error().Message();
      EXPECT_FALSE(budget.Exceeded()) << row.name;
      continue;
    }
    ASSERT_FALSE(st) << row.name;
    EXPECT_EQ(st.error().Message(), row.error) << row.name;
    EXPECT_TRUE(st.error().Is(base::ErrorKind::Invalid)) << row.name;
    // The reading that met it is refused, whatever it made of the stream.
    auto bounded = budget.Bound(base::Result<int>(1));
    ASSERT_FALSE(bounded) << row.name;
    EXPECT_EQ(bounded.error().Message(), row.error) << row.name;
  }
}

TEST_F(StreamBounds, WithoutABudgetAStreamStillStopsAtItsBound) {
  std::string bytes = oneStream(3 << 20);
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("bounds", bytes.data(), bytes.size());
  auto s = pdf.getRoot().getKey("/Streams").getArrayItem(0);
  EXPECT_THROW(s.getStreamData(qpdf_dl_generalized), std::exception);
  EXPECT_EQ(pdfstream::CurrentBudget(), nullptr);
}

}  // namespace
