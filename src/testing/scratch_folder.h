// Test support: a new folder of its own under the system's temporary folder,
// removed with everything in it afterwards. Names are given with "/" and passed on
// with the platform's separator.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace flashtool {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    do {
      dir_ = temp / ("flashtool-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(dir_));
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  /// The folder, in UTF-8 without a separator at its end.
  std::string Dir() const { return Utf8(dir_); }

  /// `name` inside the folder, in UTF-8 with the platform's separators.
  std::string Path(std::string_view name) const { return Utf8(Native(name)); }

  void MakeFolder(std::string_view name) const { std::filesystem::create_directory(Native(name)); }

  void Write(std::string_view name, const std::string& content) const {
    std::ofstream(Native(name), std::ios::binary) << content;
  }

  bool Exists(std::string_view name) const { return std::filesystem::exists(Native(name)); }

  /// Every name in the folder (or in its subfolder `sub`), hidden ones included,
  /// sorted.
  std::vector<std::string> Entries(std::string_view sub = {}) const {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(sub.empty() ? dir_ : Native(sub))) {
      names.push_back(Utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path Native(std::string_view name) const {
    return (dir_ / std::filesystem::path(std::u8string(name.begin(), name.end()))).make_preferred();
  }

  std::filesystem::path dir_;
};

}  // namespace flashtool
