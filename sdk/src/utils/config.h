// Versioned blocks of run-time settings and the registry that routes "module/key" text
// pairs to them.
//
// A component owns a block (a `Config` subclass that appends its settings as plain data)
// and registers it with a `ConfigManager`; the manager writes the registered block, and the
// component refreshes a private working copy with `copy_from_src`, which copies nothing
// while the versions are equal.
//
// Locks: the manager's mutex is always taken before a block's mutex; `copy_from_src` takes
// the source block's mutex before the destination's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane {

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  virtual ~Config() = default;

  // The module name of the block; pairs "<module>/<key>" reach it.
  virtual const char* get_type() const = 0;

  // Parses and applies one pair: 0 on success, -1 for an empty, unparsable or non-finite
  // value, otherwise the block's non-zero answer.
  int set_key_value(const std::string& key, const std::string& value);

  // Copies src's settings and version into this block when the versions differ; true when
  // something was copied. src must be a block of the same type.
  bool copy_from_src(Config* src);

  bool is_same_type(const std::string& name) const;

  size_t get_version() const;

 protected:
  // Numeric setting; 0 on success, non-zero for a key the block rejects. Implementations
  // write their fields while holding mutex_.
  virtual int set_key_value_(const std::string& key, double value) = 0;
  // Text setting; a block without text settings rejects every key.
  virtual int set_key_value_(const std::string& key, std::string value);
  // First setting and the number of bytes from there to the end of the object.
  virtual void* get_start_() = 0;
  virtual size_t get_size_() = 0;

  void inc_version_();

  mutable std::mutex mutex_;
  size_t version = 0;
};

class ConfigManager {
 public:
  // The text behind basename is not copied: it must outlive the manager.
  explicit ConfigManager(const char* basename);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;
  // Frees the saved pairs and the lists, not the blocks.
  ~ConfigManager() = default;

  // key is "<module>/<name>". 0 when applied (or when no block of the module rejected it),
  // -1 for a malformed key, -2 when no block of the module has registered yet (the pair is
  // applied when one does), otherwise the last non-zero answer of a block. With save the
  // value is kept for blocks of the module that register later.
  int set_config_key_value(const std::string& key, const std::string& value, bool save);

  // Registers c (not owned) and applies every saved pair of its module to it.
  void add_config(Config* c);
  // Removes every registration of c; its module stays known.
  void remove_config(Config* c);
  // Applies every saved pair again to every registered block of its module.
  void play_config();

 private:
  std::mutex mutex_;
  const char* basename_;
  std::unordered_map<std::string, std::vector<Config*>> configs_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> saved_;
};

// Sample block with module name "Example" and the numeric keys "test1" (unsigned 64-bit),
// "test2" (bool, true for a non-zero number) and "test3" (double).
class ExampleConfig final : public Config {
 public:
  const char* get_type() const override { return "Example"; }

  uint64_t test1 = 0;
  bool test2 = false;
  double test3 = 0.0;

 protected:
  using Config::set_key_value_;
  int set_key_value_(const std::string& key, double value) override;
  void* get_start_() override { return &test1; }
  size_t get_size_() override;
};

}  // namespace quorvane
