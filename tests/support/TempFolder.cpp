/*
 * Makes the per-test folders, removes them afterwards unless kept, moves whole files in and out,
 * and places the executable in a folder.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace orvane::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the six X's within the buffer, so pattern then names the new folder; on
  // failure path_ stays empty.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload reports failures there instead of throwing.
  if (!path_.empty() && !keep_) fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string InstallProgramCopy(const fs::path& folder) {
  const fs::path target = folder / "orvane-rtsp-server";
  std::error_code error;
  fs::create_hard_link(ORVANE_SERVER_BINARY, target, error);
  // When linking fails, for example across file systems, the binary is copied instead.
  if (error)
    fs::copy_file(ORVANE_SERVER_BINARY, target, fs::copy_options::overwrite_existing, error);
  return target.string();
}

}  // namespace orvane::test
