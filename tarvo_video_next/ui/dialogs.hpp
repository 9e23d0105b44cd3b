#pragma once

// The dialogs the shell, the pages and the session screen share: the yes/no confirmation, a notice, the file
// transfer history, and the texts they show of a transfer.

#include <cstdint>
#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace tarvo {

class FileTransferChannel;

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

// Opens the history of `channel` ("文件传输记录"), rebuilt whenever the channel changes; it deletes itself
// when closed. The channel must outlive it.
QDialog* openFileTransferHistoryDialog(QWidget* parent, FileTransferChannel& channel);

}  // namespace ui
}  // namespace tarvo
