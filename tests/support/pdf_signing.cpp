#include "support/pdf_signing.h"

#include "support/testutil.h"

namespace testutil {

namespace {

constexpr const char* kNickname = "velmar-test";

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

}  // namespace

PDFSigner::PDFSigner(const std::filesystem::path& dir) {
  auto db = dir / "nss";
  std::filesystem::create_directories(db);
  nssArg_ = "sql:" + db.string();
  // certutil reads key-generation noise from this file instead of the keyboard.
  auto noise = dir / "noise";
  WriteFile(noise, std::string(64, '\x5a'));
  std::string out;
  if (RunCommand({"certutil", "-N", "-d", nssArg_, "--empty-password"}, &out) != 0) {
    why_ = "certutil (libnss3-tools) is missing or failed";
    return;
  }
  if (RunCommand({"certutil", "-S", "-x", "-n", kNickname, "-s", "CN=Velmar Test", "-t", "CT,C,C", "-d", nssArg_, "-k",
                  "rsa", "-g", "2048", "-v", "12", "-z", noise.string()},
                 &out) != 0) {
    why_ = "certutil could not make a certificate";
    return;
  }
  ready_ = true;
}

bool PDFSigner::Sign(const std::filesystem::path& in, const std::filesystem::path& out) const {
  std::string text;
  return ready_ &&
         RunCommand({"pdfsig", "-add-signature", "-nssdir", nssArg_, "-nick", kNickname, in.string(), out.string()},
                    &text) == 0;
}

PDFSigner::Report PDFSigner::Verify(const std::filesystem::path& pdf) const {
  Report r;
  RunCommand({"pdfsig", "-nssdir", nssArg_, pdf.string()}, &r.text);
  r.signatures = countOf(r.text, "Signature #");
  r.valid = countOf(r.text, "Signature is Valid.");
  return r;
}

}  // namespace testutil
