#pragma once
// Fresh folders for a test or a benchmark to run the real executable in, and the files
// in them.

#include <filesystem>
#include <string>

namespace orvane::test {

// A new folder under the system's temporary folder, named `prefix`-XXXXXX; removed with
// everything in it when the object goes, unless kept.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "orvane-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Leaves the folder in place for a look afterwards.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

void WriteFile(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A copy of the real executable in `folder` (a hard link where it can be), so that the
// program's folder, where it looks for its configuration and writes its logs, is `folder`.
// Its path.
std::string InstallProgramCopy(const std::filesystem::path& folder);

}  // namespace orvane::test
