#pragma once
#include <QWidget>

#include <memory>
#include <string>

class QTimer;

namespace Ui {
class TForm5;
}
namespace korvex::ui {
class BrowserPane;
class LazyBrowser;
class PictureFetch;
struct PictureAnswer;
} // namespace korvex::ui

/// The credit-exchange chart, with timed reloads and adjustable opacity.
class TForm5 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm5(QWidget *parent = nullptr);
    ~TForm5() override;

    /// Fetches address (Windows-1251 bytes) and shows it: a picture drawn by the window itself, any
    /// other answer in the embedded browser. Returns at once; throws for an address no one could load.
    void NavigateTo(const std::string &address);

    /// The opacity slider's position (7 to 25).
    int TrackBarPosition() const;

    /// Moves the slider; it brings the value into 7 to 25, and a changed position sets the opacity.
    void SetTrackBarPosition(int position);

    /// The slider's position in a window just made, and where SetTrackBarPosition(position) puts it:
    /// what a window not made yet would hold.
    static constexpr int kFirstSliderPosition = 25;
    static int SliderPositionFor(int position);

    /// The embedded browser, once an answer that is not a picture has made it.
    korvex::ui::BrowserPane *Browser() const;

  signals:
    /// A picture was drawn or failed, or a page load in the browser ended, well or not (reloads included).
    void PageLoaded(bool ok);

  private:
    void Button1Click();
    void CheckBox1Click();
    void CheckBox2Click();
    void SpinEdit1Change();
    void Timer1Timer();
    void TrackBar1Change();

    void Fetch();
    void FetchDone(const korvex::ui::PictureAnswer &answer);
    void ShowBrowser(bool shown);

    void SetTimerInterval(int milliseconds);
    void SetTimerEnabled(bool enabled);
    void UpdateTimer();

    std::unique_ptr<Ui::TForm5> ui;
    std::unique_ptr<korvex::ui::LazyBrowser> browser_;
    std::unique_ptr<korvex::ui::PictureFetch> fetch_;
    std::string currentAddress_; // the address last navigated to
    std::string browserAddress_; // what the browser shows, empty while the picture is the view
    QTimer *Timer1;
    // The timer is on when enabled with a positive interval; an interval of 0 holds it until the next change.
    bool timerEnabled_ = false;
    int timerInterval_ = 1000;
};
