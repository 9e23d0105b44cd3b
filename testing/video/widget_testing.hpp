#pragma once

// Helpers of the widget tests: controls found by their automation key, the texts a person sees, pictures
// for a person to look at, and QR codes read back from the screen.

#include <string>
#include <vector>

#include <QWidget>

namespace tarvo::testing {

// The visible widget whose object name is `key` (nullptr when none is visible).
QWidget* visibleByName(const QWidget* root, const std::string& key);
// Every visible label's text under `root`, in creation order.
std::vector<std::string> visibleTexts(const QWidget* root);
// Whether some visible label under `root` reads exactly `text`.
bool showsText(const QWidget* root, const std::string& text);
// Writes `widget` as "<name>.png" into the folder TARVO_SNAPSHOT_DIR names; nothing when it is not set.
void snapshot(QWidget* widget, const std::string& name);
// The text of the one QR code in `widget`'s picture, read with zbarimg; empty when none could be read.
std::string decodeQr(QWidget* widget);
// Lets the event loop run what is queued (deferred calls, deletions, layout).
void settle();
// A left click in the middle of `widget`, and a key press on it, as a person makes them.
void tap(QWidget* widget);
void pressKey(QWidget* widget, int key);
// Types `text` into the focused-to-be `widget` key by key.
void typeInto(QWidget* widget, const std::string& text);

}  // namespace tarvo::testing
