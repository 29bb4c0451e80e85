/*
 * Turns text pairs into typed settings and spreads them to registered blocks. The manager splits a
 * key into module and name, optionally saves the pair, and passes it to each block of that module;
 * the block parses the value, stores it through its own setter and then raises its version.
 * Working copies compare versions to decide whether to copy the settings as raw bytes. Saved pairs
 * are replayed when a block registers or on request.
 */
#include "config.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "log.h"
#include "utils.h"

namespace quorvane {

namespace {

std::string trim(const std::string& s) {
  const char* ws = QuorUtils::white_space_;
  size_t end = s.find_last_not_of(ws);
  if (end == std::string::npos) return std::string();
  size_t begin = s.find_first_not_of(ws);
  return s.substr(begin, end + 1 - begin);
}

}  // namespace

int Config::set_key_value_(const std::string&, std::string) { return -1; }

void Config::inc_version_() {
  // The mutex is not recursive, so callers must have released it, as the setters do by returning
  // first.
  std::lock_guard<std::mutex> lock(mutex_);
  ++version;
}

size_t Config::get_version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version;
}

bool Config::is_same_type(const std::string& name) const { return name == get_type(); }

int Config::set_key_value(const std::string& key, const std::string& value) {
  const std::string k = trim(key);
  std::string v = trim(value);
  if (v.empty()) {
    QUOR_LOG(QUOR_LOG_ERROR, "config %s invalid key %s (value=%s)", get_type(), key.c_str(), value.c_str());
    return -1;
  }
  int ret;
  // Whole runs of quotes are stripped at both ends, while inner ones stay. A lone quote is both
  // front and back and gives an empty text.
  if (v.front() == '"' && v.back() == '"') {
    size_t end = v.find_last_not_of('"');
    if (end == std::string::npos) {
      v.clear();
    } else {
      v.erase(end + 1);
      v.erase(0, v.find_first_not_of('"'));
    }
    ret = set_key_value_(k, v);
  } else {
    double d = 0.0;
    // Anything that does not read as a finite number ("nan", "inf", an overflowing
    // exponent) is refused: no setting can hold it.
    if (sscanf(v.c_str(), "%lf", &d) != 1 || !isfinite(d)) {
      QUOR_LOG(QUOR_LOG_ERROR, "%s invalid config value %s (key=%s)", get_type(), value.c_str(), key.c_str());
      return -1;
    }
    ret = set_key_value_(k, d);
  }
  if (ret != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "config %s invalid key %s (value=%s)", get_type(), key.c_str(), value.c_str());
    return ret;
  }
  // The version rises after the write. The other way round, a copy made in between could take the
  // new version with the old settings and then miss the change.
  inc_version_();
  QUOR_LOG(QUOR_LOG_INFO, "config %s(%zu) set %s to %s", get_type(), get_version(), k.c_str(), v.c_str());
  return 0;
}

bool Config::copy_from_src(Config* src) {
  QUOR_CHECK(src, "NULL config point");
  QUOR_CHECK(strcmp(src->get_type(), get_type()) == 0, "invalid copy %s to %s", src->get_type(),
             get_type());
  // A block is always up to date with itself (and its mutex must not be taken twice).
  if (src == this) return false;
  std::lock_guard<std::mutex> src_lock(src->mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (src->version == version) return false;
  // A raw byte copy is valid only for plain data, so a setting such as std::string must not be
  // placed in this range.
  memcpy(get_start_(), src->get_start_(), src->get_size_());
  version = src->version;
  return true;
}

ConfigManager::ConfigManager(const char* basename) : basename_(basename ? basename : "") {}

int ConfigManager::set_config_key_value(const std::string& key, const std::string& value,
                                        bool save) {
  const std::string k = trim(key);
  // Only the first slash splits: "Example/a/b" gives module "Example" and name "a/b".
  const size_t slash = k.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == k.size()) {
    QUOR_LOG(QUOR_LOG_WARN, "bad config %s=%s", key.c_str(), value.c_str());
    return -1;
  }
  const std::string module = k.substr(0, slash);
  const std::string name = k.substr(slash + 1);

  std::lock_guard<std::mutex> lock(mutex_);
  // Saved before any block sees it, so the pair is kept even if a block rejects it.
  if (save) saved_[module][name] = value;
  auto it = configs_.find(module);
  if (it == configs_.end()) {
    QUOR_LOG(QUOR_LOG_INFO, "%s config value %s (key=%s), will be applied later", module.c_str(),
             value.c_str(), name.c_str());
    return -2;
  }
  int ret = 0;
  // A rejection does not stop the loop; the remaining blocks still get the pair.
  for (Config* c : it->second) {
    int r = c->set_key_value(name, value);
    if (r != 0) ret = r;
  }
  return ret;
}

void ConfigManager::add_config(Config* c) {
  QUOR_CHECK(c, "NULL config point");
  const std::string name = trim(c->get_type());
  QUOR_CHECK(name.find(basename_) == 0, "%s config module name must start with %s", name.c_str(),
             basename_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Registering and replaying under one lock means a concurrent saved pair is either replayed here
  // or reaches the block through the list.
  configs_[name].push_back(c);
  auto saved = saved_.find(name);
  if (saved == saved_.end()) return;
  for (const auto& pair : saved->second) c->set_key_value(pair.first, pair.second);
}

void ConfigManager::remove_config(Config* c) {
  QUOR_CHECK(c, "NULL config point");
  const std::string name = trim(c->get_type());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = configs_.find(name);
  QUOR_CHECK(it != configs_.end(), "cannot find config %s", name.c_str());
  std::vector<Config*>& list = it->second;
  for (auto pos = list.begin(); pos != list.end();) {
    if (*pos == c) {
      // The list holds raw pointers, so a block must be removed before it is destroyed.
      pos = list.erase(pos);
    } else {
      ++pos;
    }
  }
}

void ConfigManager::play_config() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& module : saved_) {
    auto it = configs_.find(module.first);
    if (it == configs_.end()) continue;
    for (Config* c : it->second) {
      // Each accepted pair raises the block's version even if the value is unchanged, so working
      // copies refresh again.
      for (const auto& pair : module.second) c->set_key_value(pair.first, pair.second);
    }
  }
}

int ExampleConfig::set_key_value_(const std::string& key, double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key == "test1") {
    // Clamp to the range of the field; a negative number reads as 0.
    if (!(value > 0.0)) {
      test1 = 0;
    } else if (value >= 18446744073709551616.0) {
      // Casting 2^64 or more to uint64_t is undefined, so such values are capped before the cast.
      test1 = UINT64_MAX;
    } else {
      test1 = static_cast<uint64_t>(value);
    }
  } else if (key == "test2") {
    test2 = value != 0.0;
  } else if (key == "test3") {
    test3 = value;
  } else {
    return -1;
  }
  return 0;
}

size_t ExampleConfig::get_size_() {
  // Counts from test1 to the object's end, padding included; a setting declared before test1 would
  // not be copied.
  return static_cast<size_t>(reinterpret_cast<char*>(this) + sizeof(*this) -
                             reinterpret_cast<char*>(&test1));
}

}  // namespace quorvane
