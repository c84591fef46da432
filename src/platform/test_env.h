// Sets or unsets an environment variable for one test and puts back what was there
// before (set to its old value, or unset) when the object goes away.
//
// Thread rules: the environment is process-wide; use it only while no other thread
// of the test reads the variable.
#ifndef PLATFORM_TEST_ENV_H_
#define PLATFORM_TEST_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {

class ScopedEnv {
 public:
  // Sets `name` to `value`.
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name)) { Set(value); }
  // Keeps `name` as it is until Set or Unset.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
  void Unset() const { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace platform

#endif  // PLATFORM_TEST_ENV_H_
