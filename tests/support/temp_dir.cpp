/*
 * Makes a uniquely named folder and deletes it again on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace tessaron::test_support {

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so the string must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessaron-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors land in ec, so the destructor does not throw.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tessaron::test_support
