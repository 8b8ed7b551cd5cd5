#include "ui/picture_view.h"

#include "core/http/client.h"
#include "ui/cp1251_text.h"

#include <QBuffer>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>

#include <exception>
#include <stop_token>
#include <thread>

namespace korvex::ui {
namespace {

QString FailureText(std::string_view cp1251) {
    QString text = FromCp1251(cp1251);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

const char *FormatName(PictureFormat format) {
    switch (format) {
    case PictureFormat::Png:
        return "png";
    case PictureFormat::Jpeg:
        return "jpeg";
    case PictureFormat::Gif:
        return "gif";
    case PictureFormat::None:
        break;
    }
    return "";
}

} // namespace

PictureFormat SniffPicture(std::string_view body) {
    if (body.starts_with("\x89PNG\r\n\x1a\n"))
        return PictureFormat::Png;
    if (body.starts_with("\xFF\xD8\xFF"))
        return PictureFormat::Jpeg;
    if (body.starts_with("GIF87a") || body.starts_with("GIF89a"))
        return PictureFormat::Gif;
    return PictureFormat::None;
}

PictureAnswer ReadPictureAnswer(std::string address, std::string_view body) {
    PictureAnswer answer;
    answer.address = std::move(address);
    const PictureFormat format = SniffPicture(body);
    if (format == PictureFormat::None) {
        answer.kind = PictureAnswer::Kind::Page;
        return answer;
    }
    QByteArray bytes = QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The reader's allocation limit turns a picture too large to hold into a failure, not an abort.
    QImageReader reader(&buffer, FormatName(format));
    answer.picture = reader.read();
    if (answer.picture.isNull()) {
        answer.kind = PictureAnswer::Kind::Failure;
        answer.failure = QStringLiteral("The picture cannot be read: ") + reader.errorString();
    } else {
        answer.kind = PictureAnswer::Kind::Picture;
    }
    return answer;
}

PictureView::PictureView(QWidget *parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus); // it holds the browser's place in the tab order
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureView::setPicture(const QImage &picture) {
    picture_ = picture;
    update();
}

void PictureView::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::white);
    if (!picture_.isNull())
        painter.drawImage(QPoint(0, 0), picture_);
}

struct PictureFetch::Worker {
    explicit Worker(korvex::http::HttpSettings settings) : client(std::move(settings)) {}
    korvex::http::HttpClient client;
    QObject context; // answers are queued to it; they die with it when the fetch is dropped
    std::jthread thread;
};

PictureFetch::PictureFetch(std::function<void(PictureAnswer)> done, korvex::http::HttpSettings settings)
    : worker_(std::make_unique<Worker>(std::move(settings))), done_(std::move(done)) {
    // 32 MiB is plenty for a view of a few hundred pixels, and a small file can unpack to far more.
    // The limit is process-wide, so it is set here, before any worker decodes; nothing else in the
    // program reads pictures anywhere near it.
    QImageReader::setAllocationLimit(32);
}

PictureFetch::~PictureFetch() {
    // The stop reaches the fetch whether it has begun or not, so a site that never answers cannot
    // hold the program's exit.
    if (worker_->thread.joinable()) {
        worker_->thread.request_stop();
        worker_->thread.join();
    }
}

bool PictureFetch::start(const std::string &address) {
    if (busy_)
        return false;
    if (worker_->thread.joinable())
        worker_->thread.join();
    busy_ = true;
    Worker *worker = worker_.get();
    worker->thread = std::jthread([this, worker, address](std::stop_token stop) {
        PictureAnswer answer;
        try {
            answer = ReadPictureAnswer(address, worker->client.Get(address, stop));
        } catch (const korvex::http::FetchCancelled &) {
            return;
        } catch (const std::exception &error) {
            answer.address = address;
            answer.kind = PictureAnswer::Kind::Failure;
            answer.failure = FailureText(error.what());
        }
        QMetaObject::invokeMethod(
            &worker->context,
            [this, worker, answer = std::move(answer)] {
                worker->thread.join();
                busy_ = false;
                done_(answer);
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace korvex::ui
