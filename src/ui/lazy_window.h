#pragma once
#include <functional>
#include <utility>

namespace korvex::ui {

/// A window given as it is or as a way to make it: made at its first use, so a window never opened
/// costs nothing at start. Empty when neither was given.
template <typename Window> class LazyWindow {
  public:
    LazyWindow() = default;
    // Implicit on purpose: a made window (or nullptr, none) stands for itself where a LazyWindow is
    // asked for, as the main window's tests and the chart bench hand theirs.
    LazyWindow(Window *window) : window_(window) {}
    explicit LazyWindow(std::function<Window *()> make) : make_(std::move(make)) {}

    explicit operator bool() const { return window_ || make_; }

    /// The window if it is made already, or nullptr.
    Window *Made() const { return window_; }

    /// The window, made now if it is not yet.
    Window *Get() {
        if (!window_ && make_) {
            window_ = std::exchange(make_, nullptr)();
            if (window_ && whenMade_)
                whenMade_(window_);
        }
        return window_;
    }
    Window *operator->() { return Get(); }

    /// Runs then on the window when it is made at its first use; not for a window given made.
    void WhenMade(std::function<void(Window *)> then) { whenMade_ = std::move(then); }

  private:
    Window *window_ = nullptr;
    std::function<Window *()> make_;
    std::function<void(Window *)> whenMade_;
};

} // namespace korvex::ui
