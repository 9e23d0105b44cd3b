#pragma once

// The dialogs the shell and the pages share: the yes/no confirmation and a notice, and the file name text the
// shell's question about an incoming file shows. (The file transfer history is the session screen's dialog.)

#include <cstdint>
#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace tarvo {
namespace ui {

// A file name offered by the peer, fit to stand in a sentence: control, format and bidirectional characters
// become "\u{FFFD}", invalid UTF-8 too, and a name longer than 80 characters keeps its first 56 and last 20
// around "…".
std::string displayFileName(const std::string& name);

// Opens a window-modal question with a "no" text button (the default, also Esc and closing the window) and a
// "yes" filled button; `answered` hears the answer once. The dialog deletes itself when closed.
QDialog* openConfirmDialog(QWidget* parent, const std::string& title, const std::string& text, const std::string& no,
                           const std::string& yes, std::function<void(bool yes)> answered);

// Opens a window-modal notice with one button; it deletes itself when closed.
QDialog* openNoticeDialog(QWidget* parent, const std::string& title, const std::string& text, const std::string& ok);

}  // namespace ui
}  // namespace tarvo
