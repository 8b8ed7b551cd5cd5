/*
 * Decodes JPEG bytes with libjpeg into an RGB888 or Grayscale8 QImage. libjpeg's fatal errors
 * longjmp back to DecodeJpeg instead of ending the process, and its warnings are dropped; the
 * decompressor is destroyed on both paths.
 */
#include "ui/jpeg_picture.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace korvex::ui {
namespace {

// manager comes first, so the err pointer libjpeg holds can be cast back to the whole struct.
struct ErrorExit {
    jpeg_error_mgr manager{};
    std::jmp_buf back{};
};

[[noreturn]] void LeaveDecoding(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorExit *>(info->err)->back, 1);
}

void StayQuiet(j_common_ptr, int) {}

// Kept apart from DecodeJpeg so that nothing with a destructor lives in the frame longjmp leaves.
bool Decode(jpeg_decompress_struct &info, QByteArrayView data, QImage &image) {
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
        return false;
    const bool grey = info.num_components == 1;
    // One component becomes 8-bit grey; anything else is asked for as three-byte RGB rows.
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    image = QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                   grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        return false;
    while (info.output_scanline < info.output_height) {
        // One scanline at a time straight into the image's row: width×3 or width×1 bytes fit
        // inside Qt's padded stride.
        JSAMPROW row = image.scanLine(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

} // namespace

QImage DecodeJpeg(QByteArrayView data) {
    if (data.isEmpty())
        return {};
    jpeg_decompress_struct info{};
    ErrorExit error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = LeaveDecoding;
    error.manager.emit_message = StayQuiet;
    QImage image;
    jpeg_create_decompress(&info);
    volatile bool done = false; // set between setjmp and a longjmp that may come back to it
    if (setjmp(error.back) == 0)
        done = Decode(info, data, image);
    jpeg_destroy_decompress(&info);
    return done ? image : QImage();
}

} // namespace korvex::ui
