#pragma once
#include <QByteArrayView>
#include <QImage>

namespace korvex::ui {

/// Decodes a JPEG straight into 24-bit pixels, a quarter smaller than the 32-bit image Qt's reader
/// makes and with the same colours; grey pictures come out as 8-bit grey. A null image when the data
/// is not a JPEG that libjpeg can read.
QImage DecodeJpeg(QByteArrayView data);

} // namespace korvex::ui
