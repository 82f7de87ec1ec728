// Draws the splash page's picture and writes it as a PNG file:
//
//   splash_icon <out.png>
//
// The picture is 128 x 128 8-bit RGBA, fully opaque: the dark page background with a centred
// disc of diameter 92 in the product's green. The disc has hard edges, so the file holds
// exactly two colours and compresses to a few hundred bytes.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int SIZE = 128;
constexpr double DISC_RADIUS = 46.0;
constexpr std::array<std::uint8_t, 4> BACKGROUND = {0x0D, 0x11, 0x17, 0xFF};
constexpr std::array<std::uint8_t, 4> DISC = {0x38, 0xBD, 0x94, 0xFF};

// A pixel belongs to the disc when its centre lies within the radius of the image's centre.
bool in_disc(int x, int y)
{
    double dx = x + 0.5 - SIZE / 2.0;
    double dy = y + 0.5 - SIZE / 2.0;
    return dx * dx + dy * dy <= DISC_RADIUS * DISC_RADIUS;
}

// PNG scanlines: each row starts with filter type 0 (none).
Bytes scanlines()
{
    Bytes rows;
    for (int y = 0; y < SIZE; ++y) {
        rows.push_back(0);
        for (int x = 0; x < SIZE; ++x) {
            const auto& colour = in_disc(x, y) ? DISC : BACKGROUND;
            rows.insert(rows.end(), colour.begin(), colour.end());
        }
    }
    return rows;
}

void put_u32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& out, const char (&type)[5], const Bytes& data)
{
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_u32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

bool deflate_all(const Bytes& plain, Bytes& compressed)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    compressed.resize(size);
    if (compress2(compressed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION) != Z_OK)
        return false;
    compressed.resize(size);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: splash_icon <out.png>\n");
        return 2;
    }
    Bytes header;
    put_u32(header, SIZE);
    put_u32(header, SIZE);
    constexpr std::uint8_t BIT_DEPTH = 8, RGBA = 6, DEFLATE = 0, ADAPTIVE = 0, NOT_INTERLACED = 0;
    header.insert(header.end(), {BIT_DEPTH, RGBA, DEFLATE, ADAPTIVE, NOT_INTERLACED});
    Bytes image_data;
    if (!deflate_all(scanlines(), image_data)) {
        std::fprintf(stderr, "splash_icon: zlib could not compress the picture\n");
        return 1;
    }
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", image_data);
    put_chunk(png, "IEND", {});

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "splash_icon: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
