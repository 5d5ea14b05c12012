// What the core and its commands need of the desktop shell (or the headless
// host): the platform's folders, events to the page, the URL opener and
// background tasks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/events.h"
#include "lirra/error.h"

namespace app {

class Shell {
 public:
  virtual ~Shell() = default;
  // The path resolver: nullopt when the folder cannot be found.
  virtual std::optional<std::filesystem::path> local_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> roaming_data_dir() const = 0;
  // Events to every window; thread-safe, in the order of the calls.
  virtual std::shared_ptr<EventSink> events() = 0;
  // Opens a URL with the system's default handler.
  virtual lirra::Result<void> open_url(const std::string& url) = 0;
  // Runs `task` in the background (the shell's asynchronous runtime).
  virtual void spawn(std::function<void()> task) = 0;
  // The application's version text.
  virtual std::string version() const;
};

}  // namespace app
