// Signed PDFs for the tests: pdfsig (poppler-utils) signs with a throwaway self-signed certificate
// kept in an NSS database that certutil (libnss3-tools) makes in a test's own folder.
#pragma once

#include <filesystem>
#include <string>

namespace testutil {

class PDFSigner {
 public:
  // Makes the NSS database and the certificate under dir; Ready() tells whether that worked.
  explicit PDFSigner(const std::filesystem::path& dir);
  bool Ready() const { return ready_; }
  // Why the signer is not ready (a tool missing or failing).
  const std::string& Why() const { return why_; }

  // Signs in into out with a new signature field; false on failure.
  bool Sign(const std::filesystem::path& in, const std::filesystem::path& out) const;
  // The signatures pdfsig finds in a file, and how many of them it reports valid.
  struct Report {
    int signatures = 0;
    int valid = 0;
    std::string text;
  };
  Report Verify(const std::filesystem::path& pdf) const;

 private:
  std::string nssArg_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace testutil
