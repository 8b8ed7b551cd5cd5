#pragma once
#include "core/http/client.h"
#include "core/page_reading.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvex::ui {

/// The picture formats the chart window draws itself, known by their first bytes.
enum class PictureFormat { None, Png, Jpeg, Gif };

/// The format body starts with, whatever the server called it; None for anything else.
PictureFormat SniffPicture(std::string_view body);

/// What one fetch of an address came to.
struct PictureAnswer {
    std::string address;
    enum class Kind { Picture, Page, Failure } kind = Kind::Failure;
    QImage picture;  // Kind::Picture
    QString failure; // Kind::Failure: the text the user sees
};

/// The answer for body: a decoded picture, a page for the browser, or a picture that cannot be decoded.
PictureAnswer ReadPictureAnswer(std::string address, std::string_view body);

/// Draws one picture at its natural size from the top left on white, as a browser shows an image.
class PictureView final : public QWidget {
    Q_OBJECT
  public:
    explicit PictureView(QWidget *parent = nullptr);

    void setPicture(const QImage &picture);
    const QImage &picture() const { return picture_; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QImage picture_;
};

/// Fetches one address at a time on a worker thread with a client of its own, so the window and its
/// timer stay live however slow the site is; the answer is handed back on the owner's thread.
class PictureFetch final {
  public:
    /// A stalled or dripping answer must not hold the reload timer for good: the settings bound the
    /// whole fetch.
    explicit PictureFetch(std::function<void(PictureAnswer)> done,
                          korvex::http::HttpSettings settings = korvex::http::BackgroundClientSettings());
    /// Cancels a fetch in progress and waits for its thread.
    ~PictureFetch();
    PictureFetch(const PictureFetch &) = delete;
    PictureFetch &operator=(const PictureFetch &) = delete;

    bool busy() const { return busy_; }
    /// Starts fetching address; false, with nothing started, while a fetch runs.
    bool start(const std::string &address);

  private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
    std::function<void(PictureAnswer)> done_;
    bool busy_ = false;
};

} // namespace korvex::ui
