#pragma once

// The app's small preferences (not secret): text values under string keys. Writes fail with
// StorageException when the backing store cannot be written.

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;
  virtual std::optional<std::string> getString(const std::string& key) const = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

class InMemoryPreferences : public PreferencesStore {
 public:
  std::optional<std::string> getString(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  // Writes and removals fail while set.
  void setFailing(bool failing) { failing_ = failing; }

 private:
  std::map<std::string, std::string> values_;
  bool failing_ = false;
};

// QSettings in the native format for (organisation, application), or in the INI file `path` when given.
class QSettingsPreferences : public PreferencesStore {
 public:
  QSettingsPreferences(const std::string& organisation, const std::string& application);
  explicit QSettingsPreferences(const std::string& iniPath);
  ~QSettingsPreferences() override;

  std::optional<std::string> getString(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The app's preferences file: QSettings in the native format for ("tarvo", "tarvo_video_next").
std::shared_ptr<PreferencesStore> appPreferences();

}  // namespace tarvo
