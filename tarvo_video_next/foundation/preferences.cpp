#include "tarvo_video_next/foundation/preferences.hpp"

#include <QSettings>
#include <QUrl>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

std::optional<std::string> InMemoryPreferences::getString(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void InMemoryPreferences::setString(const std::string& key, const std::string& value) {
  if (failing_) throw StorageException("Preferences unavailable");
  values_[key] = value;
}

void InMemoryPreferences::remove(const std::string& key) {
  if (failing_) throw StorageException("Preferences unavailable");
  values_.erase(key);
}

struct QSettingsPreferences::Impl {
  std::unique_ptr<QSettings> settings;
  void check() {
    settings->sync();
    if (settings->status() != QSettings::NoError) throw StorageException("Preferences could not be saved");
  }
};

QSettingsPreferences::QSettingsPreferences(const std::string& organisation, const std::string& application)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::make_unique<QSettings>(QString::fromStdString(organisation),
                                                QString::fromStdString(application));
}

QSettingsPreferences::QSettingsPreferences(const std::string& iniPath) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat);
}

QSettingsPreferences::~QSettingsPreferences() = default;

// Keys hold dots and may hold slashes; QSettings reads "/" as a group separator, so keys are stored
// percent-encoded.
static QString settingsKey(const std::string& key) {
  return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(key)));
}

std::optional<std::string> QSettingsPreferences::getString(const std::string& key) const {
  const QVariant v = impl_->settings->value(settingsKey(key));
  if (!v.isValid()) return std::nullopt;
  return v.toString().toStdString();
}

void QSettingsPreferences::setString(const std::string& key, const std::string& value) {
  impl_->settings->setValue(settingsKey(key), QString::fromStdString(value));
  impl_->check();
}

void QSettingsPreferences::remove(const std::string& key) {
  impl_->settings->remove(settingsKey(key));
  impl_->check();
}

std::shared_ptr<PreferencesStore> appPreferences() {
  return std::make_shared<QSettingsPreferences>("tarvo", "tarvo_video_next");
}

}  // namespace tarvo
