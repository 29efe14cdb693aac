// Incremental updates written from qpdf's object model: qpdf reads the document and the fill
// changes it in memory as usual; instead of QPDFWriter rewriting (and renumbering) everything, the
// objects that differ from a snapshot taken after parsing are appended to the untouched original.
#include "pdfprocessor/incremental.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <stdexcept>
#include <vector>

namespace pdfprocessor::detail {

namespace {

constexpr const char* kErrNoXref = "the original's last cross-reference section was not found";
constexpr const char* kErrCipher = "the document's encryption cannot be written";
// How far from the end of the file "startxref" is looked for.
constexpr size_t kTailBytes = 4096;

// How the strings or the streams of the document are encrypted.
enum class CipherKind { none, rc4, aes };

CipherKind kindOf(QPDF::encryption_method_e m) {
  switch (m) {
    case QPDF::e_none:
      return CipherKind::none;
    case QPDF::e_rc4:
      return CipherKind::rc4;
    case QPDF::e_aes:
    case QPDF::e_aesv3:
      return CipherKind::aes;
    default:
      throw std::runtime_error(kErrCipher);
  }
}

std::string rc4(const std::string& key, std::string_view data) {
  std::array<unsigned char, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(static_cast<unsigned char>(data[k]) ^ s[(s[i] + s[j]) & 0xff]);
  }
  return out;
}

using EVPCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-CBC with PKCS#7 padding, the 16-byte IV first. The IV is derived from the key, the object and
// the data, so that the same fill gives the same bytes.
std::string aes(const std::string& key, std::string_view data, const QPDFObjGen& og) {
  std::string seed = fmt::format("{} {} ", og.getObj(), og.getGen()) + key;
  seed.append(data);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned digestLen = 0;
  if (!EVP_Digest(seed.data(), seed.size(), digest.data(), &digestLen, EVP_sha256(), nullptr)) {
    throw std::runtime_error(kErrCipher);
  }
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
  EVPCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!cipher || !ctx) throw std::runtime_error(kErrCipher);
  std::string out(16 + data.size() + 16, '\0');
  std::copy_n(digest.begin(), 16, out.begin());
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  int len1 = 0, len2 = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) &&
            EVP_EncryptUpdate(ctx.get(), iv + 16, &len1, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) &&
            EVP_EncryptFinal_ex(ctx.get(), iv + 16 + len1, &len2);
  if (!ok) throw std::runtime_error(kErrCipher);
  out.resize(16 + static_cast<size_t>(len1 + len2));
  return out;
}

// The document's encryption as needed to write objects: the file key and the methods.
struct Encryption {
  bool on = false;
  std::string fileKey;
  int V = 0, R = 0;
  CipherKind strings = CipherKind::none, streams = CipherKind::none;
  bool metadata = true;  // whether /Metadata streams are encrypted

  explicit Encryption(QPDF& pdf) {
    int P = 0;
    QPDF::encryption_method_e streamMethod{}, stringMethod{}, fileMethod{};
    on = pdf.isEncrypted(R, P, V, streamMethod, stringMethod, fileMethod);
    if (!on) return;
    fileKey = pdf.getEncryptionKey();
    if (fileKey.empty()) throw std::runtime_error(kErrCipher);
    // Crypt filters (and the methods qpdf reports) exist from V 4; before, everything is RC4.
    strings = V < 4 ? CipherKind::rc4 : kindOf(stringMethod);
    streams = V < 4 ? CipherKind::rc4 : kindOf(streamMethod);
    auto em = pdf.getTrailer().getKey("/Encrypt").getKeyIfDict("/EncryptMetadata");
    metadata = !(em.isBool() && !em.getBoolValue());
  }

  std::string apply(CipherKind kind, const QPDFObjGen& og, std::string_view data) const {
    if (!on || kind == CipherKind::none) return std::string(data);
    std::string key = QPDF::compute_data_key(fileKey, og.getObj(), og.getGen(), kind == CipherKind::aes, V, R);
    return kind == CipherKind::aes ? aes(key, data, og) : rc4(key, data);
  }
};

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '<';
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  out += '>';
}

// The PDF text of a direct object (an indirect one nested in it as a reference). Strings are
// written in hexadecimal, encrypted for object og when enc is given.
void serialize(QPDFObjectHandle o, std::string& out, const Encryption* enc, const QPDFObjGen& og, bool top = true) {
  if (!top && o.isIndirect()) {
    out += fmt::format("{} {} R", o.getObjectID(), o.getGeneration());
    return;
  }
  switch (o.getTypeCode()) {
    case ::ot_string: {
      std::string bytes = o.getStringValue();
      appendHex(out, enc ? enc->apply(enc->strings, og, bytes) : bytes);
      return;
    }
    case ::ot_array: {
      out += '[';
      bool first = true;
      for (auto& item : o.aitems()) {
        if (!first) out += ' ';
        first = false;
        serialize(item, out, enc, og, false);
      }
      out += ']';
      return;
    }
    case ::ot_dictionary: {
      out += "<<";
      for (const auto& key : o.getKeys()) {
        auto v = o.getKey(key);
        if (v.isNull()) continue;
        out += ' ';
        out += QPDFObjectHandle::newName(key).unparse();
        out += ' ';
        serialize(v, out, enc, og, false);
      }
      out += " >>";
      return;
    }
    case ::ot_stream:
      serialize(o.getDict(), out, enc, og, false);
      return;
    default:
      out += o.unparse();
  }
}

std::string snapshotText(QPDFObjectHandle o) {
  std::string out;
  serialize(o, out, nullptr, o.getObjGen());
  return out;
}

std::string deflate(const std::string& data) {
  std::string out;
  Pl_String sink("deflated", nullptr, out);
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  flate.finish();
  return out;
}

// One indirect object as "n g obj ... endobj". A stream without a filter (one the fill made) is
// compressed; any other keeps its data as stored.
std::string objectText(QPDFObjectHandle o, const Encryption& enc) {
  QPDFObjGen og = o.getObjGen();
  std::string out = fmt::format("{} {} obj\n", og.getObj(), og.getGen());
  if (!o.isStream()) {
    serialize(o, out, &enc, og);
    out += "\nendobj\n";
    return out;
  }
  auto dict = o.getDict().shallowCopy();
  auto raw = o.getRawStreamData();
  std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  raw.reset();
  if (!dict.hasKey("/Filter")) {
    data = deflate(data);
    dict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
    dict.removeKey("/DecodeParms");
  }
  auto type = dict.getKey("/Type");
  bool metadata = type.isName() && type.getName() == "/Metadata";
  if (!metadata || enc.metadata) data = enc.apply(enc.streams, og, data);
  dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
  serialize(dict, out, &enc, og);
  out += "\nstream\n";
  out += data;
  out += "\nendstream\nendobj\n";
  return out;
}

// The offset "startxref" gives in the original, checked to point at a cross-reference table or
// stream; table tells which.
size_t lastXrefOffset(std::string_view original, bool& table) {
  size_t from = original.size() > kTailBytes ? original.size() - kTailBytes : 0;
  size_t at = original.rfind("startxref");
  if (at == std::string_view::npos || at < from) throw std::runtime_error(kErrNoXref);
  at += 9;
  while (at < original.size() && std::isspace(static_cast<unsigned char>(original[at]))) ++at;
  size_t offset = 0;
  auto [end, ec] = std::from_chars(original.data() + at, original.data() + original.size(), offset);
  if (ec != std::errc() || end == original.data() + at || offset >= original.size()) {
    throw std::runtime_error(kErrNoXref);
  }
  std::string_view rest = original.substr(offset, 64);
  table = rest.starts_with("xref");
  if (!table) {
    // "n g obj" of a cross-reference stream.
    size_t i = 0;
    int numbers = 0;
    while (numbers < 2) {
      size_t start = i;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
      if (i == start || i >= rest.size() || !std::isspace(static_cast<unsigned char>(rest[i]))) {
        throw std::runtime_error(kErrNoXref);
      }
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      ++numbers;
    }
    if (!rest.substr(i).starts_with("obj")) throw std::runtime_error(kErrNoXref);
  }
  return offset;
}

// The keys of the new trailer (or cross-reference stream) carried over from the original's.
void copyTrailerKeys(QPDF& pdf, QPDFObjectHandle into) {
  auto trailer = pdf.getTrailer();
  for (const char* key : {"/Root", "/Info", "/ID", "/Encrypt"}) {
    auto v = trailer.getKey(key);
    if (!v.isNull()) into.replaceKey(key, v);
  }
}

std::string trailerText(QPDFObjectHandle dict) {
  std::string out;
  serialize(dict, out, nullptr, QPDFObjGen());
  return out;
}

}  // namespace

ObjectSnapshot::ObjectSnapshot(QPDF& pdf) {
  for (auto& o : pdf.getAllObjects()) objects_.emplace(o.getObjGen(), snapshotText(o));
}

ObjectSnapshot::ObjectSnapshot(QPDF& pdf, const std::vector<QPDFObjectHandle>& touched) : partial_(true) {
  for (const auto& o : touched) {
    if (o.isIndirect()) objects_.emplace(o.getObjGen(), snapshotText(o));
  }
  // qpdf numbers a new object one past the highest it knows, so the number a placeholder gets
  // now is below every object made later (the placeholder itself, null, is never written).
  firstNew_ = pdf.makeIndirectObject(QPDFObjectHandle::newNull()).getObjectID();
}

bool ObjectSnapshot::Unchanged(QPDFObjectHandle obj) const {
  auto it = objects_.find(obj.getObjGen());
  if (partial_) {
    if (obj.getObjectID() >= firstNew_) return false;
    return it == objects_.end() || it->second == snapshotText(obj);
  }
  return it != objects_.end() && it->second == snapshotText(obj);
}

namespace {

// An object written by the update, and where.
struct XrefEntry {
  QPDFObjGen og;
  size_t offset;
};
using XrefRuns = std::vector<std::pair<size_t, size_t>>;  // first entry, count

// Subsections of consecutive object numbers.
XrefRuns subsections(const std::vector<XrefEntry>& entries) {
  XrefRuns runs;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].og.getObj() == entries[i - 1].og.getObj() + 1) {
      ++runs.back().second;
    } else {
      runs.emplace_back(i, 1);
    }
  }
  return runs;
}

// Ends the update with a classic cross-reference table and its trailer.
void appendXrefTable(std::string& out, const std::vector<XrefEntry>& entries, const XrefRuns& runs,
                     QPDFObjectHandle trailer, long long size) {
  size_t xrefAt = out.size();
  out += "xref\n";
  for (auto [first, count] : runs) {
    out += fmt::format("{} {}\n", entries[first].og.getObj(), count);
    for (size_t k = first; k < first + count; ++k) {
      out += fmt::format("{:010} {:05} n\r\n", entries[k].offset, entries[k].og.getGen());
    }
  }
  trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
  out += "trailer\n" + trailerText(trailer) + fmt::format("\nstartxref\n{}\n%%EOF\n", xrefAt);
}

// Ends the update with a cross-reference stream, numbered after every object, which lists itself too.
void appendXrefStream(std::string& out, std::vector<XrefEntry> entries, XrefRuns runs, QPDFObjectHandle trailer,
                      long long size) {
  int xrefID = static_cast<int>(size);
  size_t xrefAt = out.size();
  if (runs.empty() || entries[runs.back().first].og.getObj() + static_cast<int>(runs.back().second) != xrefID) {
    runs.emplace_back(entries.size(), 0);
  }
  entries.push_back({QPDFObjGen(xrefID, 0), xrefAt});
  ++runs.back().second;
  int offsetBytes = 1;
  while (offsetBytes < 8 && (xrefAt >> (8 * offsetBytes)) != 0) ++offsetBytes;
  std::string rows;
  auto put = [&rows](unsigned long long v, int bytes) {
    for (int b = bytes - 1; b >= 0; --b) rows += static_cast<char>((v >> (8 * b)) & 0xff);
  };
  auto index = QPDFObjectHandle::newArray();
  for (auto [first, count] : runs) {
    index.appendItem(QPDFObjectHandle::newInteger(entries[first].og.getObj()));
    index.appendItem(QPDFObjectHandle::newInteger(static_cast<long long>(count)));
    for (size_t k = first; k < first + count; ++k) {
      put(1, 1);
      put(entries[k].offset, offsetBytes);
      put(static_cast<unsigned>(entries[k].og.getGen()), 2);
    }
  }
  std::string data = deflate(rows);
  trailer.replaceKey("/Type", QPDFObjectHandle::newName("/XRef"));
  trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(size + 1));
  trailer.replaceKey("/Index", index);
  trailer.replaceKey("/W", QPDFObjectHandle::parse(fmt::format("[1 {} 2]", offsetBytes)));
  trailer.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
  trailer.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data.size())));
  out += fmt::format("{} 0 obj\n", xrefID) + trailerText(trailer) + "\nstream\n" + data +
         fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", xrefAt);
}

}  // namespace

std::string WriteIncrementalUpdate(QPDF& pdf, const ObjectSnapshot& before, std::string_view original) {
  bool table = false;
  size_t prev = lastXrefOffset(original, table);
  Encryption enc(pdf);

  std::string out(original);
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';

  std::vector<XrefEntry> entries;
  auto objects = pdf.getAllObjects();
  std::sort(objects.begin(), objects.end(),
            [](const QPDFObjectHandle& a, const QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
  int maxID = 0;
  for (auto& o : objects) {
    maxID = std::max(maxID, o.getObjectID());
    // Unchanged first: an object the snapshot skips need not be read at all.
    if (before.Unchanged(o) || o.isNull()) continue;
    entries.push_back({o.getObjGen(), out.size()});
    out += objectText(o, enc);
  }

  auto sizeObj = pdf.getTrailer().getKey("/Size");
  long long size = std::max<long long>(sizeObj.isInteger() ? sizeObj.getIntValue() : 0, maxID + 1LL);
  auto trailer = QPDFObjectHandle::newDictionary();
  copyTrailerKeys(pdf, trailer);
  trailer.replaceKey("/Prev", QPDFObjectHandle::newInteger(static_cast<long long>(prev)));

  XrefRuns runs = subsections(entries);
  if (table) {
    appendXrefTable(out, entries, runs, trailer, size);
  } else {
    appendXrefStream(out, std::move(entries), std::move(runs), trailer, size);
  }
  return out;
}

}  // namespace pdfprocessor::detail
