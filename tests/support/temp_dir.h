#pragma once

#include <filesystem>
#include <string>

namespace tessaron::test_support {

// A fresh folder of its own under the system temp folder (mkdtemp), removed
// with everything in it when the object goes, also after a test took its
// permissions away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a name inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaron::test_support
