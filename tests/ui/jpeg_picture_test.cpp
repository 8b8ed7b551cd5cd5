// The main window's own JPEG decoding: the same pixels as Qt's reader, in less memory, and no crash on
// data that is not a whole JPEG.
#include "ui/jpeg_picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTest>

#include <cstring>

class JpegPictureTest final : public QObject {
    Q_OBJECT

    static QByteArray Encode(const QImage &image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        return bytes;
    }

  private slots:
    void sameColoursAsQtsReader_data() {
        QTest::addColumn<QByteArray>("jpeg");
        QTest::addColumn<QImage::Format>("format");
        Q_INIT_RESOURCE(main);
        QFile background(QStringLiteral(":/korvex/background.jpg"));
        QVERIFY(background.open(QIODevice::ReadOnly));
        QTest::newRow("the background") << background.readAll() << QImage::Format_RGB888;
        QImage gradient(37, 23, QImage::Format_RGB32); // odd sizes: rows padded to four bytes
        for (int y = 0; y < gradient.height(); ++y)
            for (int x = 0; x < gradient.width(); ++x)
                gradient.setPixel(x, y, qRgb(x * 7, y * 11, 255 - x * 3));
        QTest::newRow("colour, odd width") << Encode(gradient) << QImage::Format_RGB888;
        QTest::newRow("grey") << Encode(gradient.convertToFormat(QImage::Format_Grayscale8))
                              << QImage::Format_Grayscale8;
    }
    void sameColoursAsQtsReader() {
        QFETCH(QByteArray, jpeg);
        QFETCH(QImage::Format, format);
        const QImage ours = korvex::ui::DecodeJpeg(jpeg);
        QCOMPARE(ours.format(), format);
        QBuffer buffer(&jpeg);
        QImage qts = QImageReader(&buffer, "jpeg").read();
        QVERIFY(!qts.isNull());
        QCOMPARE(ours.size(), qts.size());
        qts = qts.convertToFormat(format);
        for (int y = 0; y < ours.height(); ++y)
            QVERIFY2(std::memcmp(ours.constScanLine(y), qts.constScanLine(y),
                                 static_cast<std::size_t>(ours.width() * ours.depth() / 8)) == 0,
                     qPrintable(QStringLiteral("row %1 differs").arg(y)));
    }

    void notAWholeJpegGivesNoPictureOrAPartOne() {
        Q_INIT_RESOURCE(main);
        QFile background(QStringLiteral(":/korvex/background.jpg"));
        QVERIFY(background.open(QIODevice::ReadOnly));
        const QByteArray jpeg = background.readAll();
        QVERIFY(korvex::ui::DecodeJpeg(QByteArray()).isNull());
        QVERIFY(korvex::ui::DecodeJpeg(QByteArray("not a picture")).isNull());
        QVERIFY(korvex::ui::DecodeJpeg(jpeg.left(100)).isNull()); // cut inside the header
        QByteArray garbled = jpeg;
        garbled[1] = 0; // no start-of-image marker
        QVERIFY(korvex::ui::DecodeJpeg(garbled).isNull());
        // Cut inside the pixels: libjpeg fills the rest, as Qt's reader does; the size is the picture's.
        QCOMPARE(korvex::ui::DecodeJpeg(jpeg.left(jpeg.size() / 2)).size(), QSize(561, 441));
    }
};

QTEST_MAIN(JpegPictureTest)
#include "jpeg_picture_test.moc"
