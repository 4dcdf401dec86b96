#pragma once
// For link-race tests: a thread that keeps swapping a directory and a file
// inside a home folder for symbolic links to same-named entries elsewhere
// (root-only ones), and back, until it is destroyed.

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tavrind::testing {

class LinkFlipper {
 public:
  // `dir` and `file` are names inside `home`; `elsewhere` holds entries of
  // the same names.
  LinkFlipper(std::filesystem::path home, std::filesystem::path elsewhere, std::string dir, std::string file)
      : thread_([this, home, elsewhere, dir, file] {
          namespace fs = std::filesystem;
          std::error_code ec;
          const fs::path d = home / dir, f = home / file;
          const fs::path d_real = home / (dir + ".real"), f_real = home / (file + ".real");
          while (!stop_) {
            fs::rename(d, d_real, ec);
            fs::create_directory_symlink(elsewhere / dir, d, ec);
            fs::rename(f, f_real, ec);
            fs::create_symlink(elsewhere / file, f, ec);
            std::this_thread::yield();
            fs::remove(d, ec);
            fs::rename(d_real, d, ec);
            fs::remove(f, ec);
            fs::rename(f_real, f, ec);
            std::this_thread::yield();
          }
        }) {}
  ~LinkFlipper() {
    stop_ = true;
    thread_.join();
  }
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrind::testing
