/*
 * Stands in for a real window in tests: a call from the renderer changes no desktop, it leaves a
 * trace in a public member. Actions append to lists in call order, states such as the cursor
 * overwrite the last value, and questions are answered from members a test sets beforehand. Window
 * commands share one list, and opened folders and URLs share another, so a test can check their
 * order.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/WindowHost.h"

namespace quendix::testing {

// Records what the renderer asks of its window: repaints, cursor, capture, window commands,
// timers and an in-memory clipboard.
class FakeWindowHost final : public ui::WindowHost {
 public:
  void invalidate() override { ++invalidations; }
  void setCursor(ui::CursorKind kind) override { cursor = kind; }
  void setMouseCapture(bool on) override { captured = on; }
  void minimize() override { commands.push_back("minimize"); }
  // Unlike the other window commands this one also changes state, so isMaximized() answers true
  // after the first call and false after the second.
  void toggleMaximize() override {
    maximized = !maximized;
    commands.push_back("toggleMaximize");
  }
  bool isMaximized() const override { return maximized; }
  bool isMinimized() const override { return minimized; }
  void restore() override { commands.push_back("restore"); }
  void raise() override { commands.push_back("raise"); }
  void flash() override { commands.push_back("flash"); }
  void requestClose() override { commands.push_back("close"); }
  // Keeps one period per id, a repeated id replacing the old period. Nothing ever fires here.
  void setTimer(int id, int periodMs) override { timers[id] = periodMs; }
  void killTimer(int id) override { timers.erase(id); }
  std::optional<std::string> clipboardText() override { return clipboard; }
  bool setClipboardText(const std::string& text) override {
    clipboard = text;
    return true;
  }
  std::string computerName() const override { return "build-host"; }
  void openPath(const std::string& folder) override { opened.push_back(folder); }
  void openUrl(const std::string& url) override { opened.push_back(url); }
  std::optional<std::string> pickFolder(const std::string& title) override {
    pickerTitles.push_back(title);
    return folderAnswer;
  }
  std::optional<std::string> pickFolderFrom(const std::string& title,
                                            const std::string& startFolder) override {
    // The title is recorded by pickFolder(), which also supplies folderAnswer, so both folder
    // pickers share one answer.
    pickerStarts.push_back(startFolder);
    return pickFolder(title);
  }
  std::optional<std::string> pickImageFile(const std::string& title,
                                           const std::string& startFolder) override {
    pickerTitles.push_back(title);
    imagePickerStarts.push_back(startFolder);
    return fileAnswer;
  }

  int invalidations = 0;
  ui::CursorKind cursor = ui::CursorKind::Arrow;
  bool captured = false;
  bool maximized = false;
  bool minimized = false;
  std::vector<std::string> commands;
  std::map<int, int> timers;
  std::optional<std::string> clipboard;
  std::vector<std::string> opened;
  std::vector<std::string> pickerTitles;
  std::vector<std::string> pickerStarts;       // the start folders pickFolderFrom was given
  std::vector<std::string> imagePickerStarts;  // the start folders pickImageFile was given
  // While unset, both folder pickers return nullopt.
  std::optional<std::string> folderAnswer;
  std::optional<std::string> fileAnswer;
};

}  // namespace quendix::testing
