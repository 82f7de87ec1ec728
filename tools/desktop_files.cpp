// Writes the files that the installation puts in the desktop's folders:
//
//   desktop_files icons <folder>          the application's icon as <folder>/<N>x<N>/apps/<id>.png
//                                         for each size of the icon theme
//   desktop_files entry <program> <file>  the desktop entry for the program installed at <program>
//
// The icon is the menu-bar icon's drawing at each size.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dock/desktop_entry.h"
#include "dock/tray_icon.h"
#include "shell/product.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value as four bytes, most significant first; for example, 256 becomes 00 00 01 00.
void put_u32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Lays out a PNG chunk. The length counts only the data, not the four type letters. The CRC covers
// the type followed by the data, which is why they are joined in `typed` first. The array bound of
// 5 takes a four-letter literal with its terminator, and only the four letters are copied.
void put_chunk(Bytes& out, const char (&type)[5], const Bytes& data)
{
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// An 8-bit RGBA PNG of the image, every scanline unfiltered.
bool png_of(const tovan::RgbaImage& image, Bytes& png)
{
    // Each scanline gets a leading 0 byte, meaning no filter, so `rows` holds height × (width × 4
    // + 1) bytes; a 16×16 icon gives 16 × 65 = 1040.
    Bytes rows;
    // `rgba` must hold at least width × height × 4 bytes, or the copy below reads past its end.
    std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(y * stride),
                    image.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride));
    }
    // `compressBound` reserves the worst case. `compress2` then sets `size` to the real length,
    // and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    Bytes compressed(size);
    if (compress2(compressed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK)
        return false;
    compressed.resize(size);
    Bytes header;
    put_u32(header, image.width);
    put_u32(header, image.height);
    // These are the IHDR fields in their standard order: bit depth, colour type (6 is RGBA),
    // compression, filter method and interlace.
    constexpr std::uint8_t BIT_DEPTH = 8, RGBA = 6, DEFLATE = 0, ADAPTIVE = 0, NOT_INTERLACED = 0;
    header.insert(header.end(), {BIT_DEPTH, RGBA, DEFLATE, ADAPTIVE, NOT_INTERLACED});
    // The fixed eight-byte PNG signature that every PNG file starts with.
    png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", compressed);
    put_chunk(png, "IEND", {});
    return true;
}

// A failure to create the folders is ignored here; it shows up when the write fails. The stream is
// checked after `close` so that a failed flush also counts.
bool write_file(const std::filesystem::path& path, const void* data, std::size_t size)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    if (file) return true;
    std::fprintf(stderr, "desktop_files: could not write %s\n", path.c_str());
    return false;
}

// Stops at the first failure, leaving any sizes already written in place. A 48-pixel size goes to
// <folder>/48x48/apps/<identifier>.png.
int write_icons(const std::filesystem::path& folder)
{
    for (std::uint32_t size : tovan::APP_ICON_SIZES) {
        Bytes png;
        if (!png_of(tovan::draw_app_icon(size), png)) {
            std::fprintf(stderr, "desktop_files: zlib could not compress the icon\n");
            return 1;
        }
        std::string side = std::to_string(size);
        auto path = folder / (side + "x" + side) / "apps" / (std::string(tovan::BUNDLE_IDENTIFIER) + ".png");
        if (!write_file(path, png.data(), png.size())) return 1;
    }
    return 0;
}

} // namespace

// Returns 0 on success, 1 when writing or compression fails, and 2 for an unrecognised command
// line.
int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Both forms need an exact argument count; an extra argument falls through to the usage
    // message.
    if (args.size() == 2 && args[0] == "icons") return write_icons(args[1]);
    if (args.size() == 3 && args[0] == "entry") {
        std::string text = tovan::desktop_entry_content(args[1]);
        return write_file(args[2], text.data(), text.size()) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: desktop_files icons <folder> | desktop_files entry <program> <file>\n");
    return 2;
}
