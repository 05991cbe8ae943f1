// Separable resampling with a cubic filter. The source rows are read once,
// in order: each is added, weighted, into the accumulators of the few output
// rows whose filter window holds it, and an output row whose window has
// passed is scaled horizontally and stored. The memory taken is thus a few
// rows however large the picture or the reduction. The vertical pass runs
// over whole contiguous rows, which the compiler vectorises; doing it first
// leaves the horizontal pass, the one that cannot be, only the output rows.
// Colours of RGBA pictures are weighted by their alpha, so that the colour of
// transparent pixels does not bleed into the result.
#include "platform/image/ImageCodecs.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>

namespace czplatform::image::detail {

namespace {

constexpr double kSupport = 2.0;  // both cubic kernels reach two pixels

double Kernel(Filter filter, double x)
{
    x = std::fabs(x);
    if (filter == Filter::Bicubic) {
        constexpr double a = -0.5;
        if (x < 1)
            return ((a + 2) * x - (a + 3)) * x * x + 1;
        if (x < 2)
            return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
        return 0;
    }
    if (x < 1)
        return (4 - 6 * x * x + 3 * x * x * x) / 6;
    if (x < 2) {
        const double t = 2 - x;
        return t * t * t / 6;
    }
    return 0;
}

// For each output position the first source index, the number of taps and
// their weights (taps of every position padded to the same count).
struct Weights
{
    std::vector<uint32_t> start;
    std::vector<uint32_t> count;
    std::vector<float> w;
    uint32_t taps = 0;
};

bool BuildWeights(uint32_t in, uint32_t out, Filter filter, Weights& wt)
{
    const double scale = double(out) / in;
    const double stretch = scale < 1 ? 1 / scale : 1;  // the kernel widens when shrinking
    const double support = kSupport * stretch;
    wt.taps = uint32_t(std::ceil(support) * 2 + 1);
    if (wt.taps > in + 2)
        wt.taps = in + 2;
    try {
        wt.start.resize(out);
        wt.count.resize(out);
        wt.w.assign(size_t(out) * wt.taps, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<double> acc(wt.taps);
    for (uint32_t o = 0; o < out; ++o) {
        const double centre = (o + 0.5) / scale - 0.5;
        const int64_t lo = int64_t(std::floor(centre - support)) + 1;
        const int64_t hi = int64_t(std::floor(centre + support));
        // Taps beyond the border repeat the edge pixel: their weight joins it.
        const int64_t first = std::clamp<int64_t>(lo, 0, int64_t(in) - 1);
        const int64_t last = std::clamp<int64_t>(hi, 0, int64_t(in) - 1);
        uint32_t n = uint32_t(last - first + 1);
        if (n > wt.taps)
            n = wt.taps;
        std::fill(acc.begin(), acc.end(), 0.0);
        double sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
            const double k = Kernel(filter, (j - centre) / stretch);
            if (k == 0)
                continue;
            int64_t idx = std::clamp<int64_t>(j, first, first + n - 1) - first;
            acc[size_t(idx)] += k;
            sum += k;
        }
        if (sum == 0) {  // cannot happen with these kernels; keep the nearest pixel
            acc[0] = 1;
            sum = 1;
        }
        wt.start[o] = uint32_t(first);
        wt.count[o] = n;
        for (uint32_t k = 0; k < n; ++k)
            wt.w[size_t(o) * wt.taps + k] = float(acc[k] / sum);
    }
    return true;
}

template <int C>
void ScaleRow(const float* src, const Weights& wx, uint32_t outW, float* dst)
{
    for (uint32_t x = 0; x < outW; ++x) {
        const float* w = &wx.w[size_t(x) * wx.taps];
        const float* s = src + size_t(wx.start[x]) * C;
        float acc[C] = {};
        const uint32_t n = wx.count[x];
        for (uint32_t k = 0; k < n; ++k, s += C)
            for (int c = 0; c < C; ++c)
                acc[c] += w[k] * s[c];
        for (int c = 0; c < C; ++c)
            dst[size_t(x) * C + c] = acc[c];
    }
}

// One source row as floats, colours premultiplied by alpha.
void LoadRow(const Raster& src, uint32_t y, float* line)
{
    const uint32_t ch = src.channels;
    const uint8_t* s = &src.pixels[size_t(y) * src.width * ch];
    const size_t n = size_t(src.width) * ch;
    if (ch == 4) {
        for (size_t i = 0; i < n; i += 4) {
            const float a = s[i + 3] * (1.0f / 255.0f);
            line[i] = s[i] * a;
            line[i + 1] = s[i + 1] * a;
            line[i + 2] = s[i + 2] * a;
            line[i + 3] = s[i + 3];
        }
    } else {
        for (size_t i = 0; i < n; ++i)
            line[i] = s[i];
    }
}

inline uint8_t ToByte(float v)
{
    return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v + 0.5f);
}

// Back to bytes; RGBA colours divided by their alpha again.
void StoreRow(const float* acc, size_t n, uint32_t ch, uint8_t* d)
{
    if (ch == 4) {
        for (size_t i = 0; i < n; i += 4) {
            const float a = acc[i + 3];
            const float inv = a > 0.5f ? 255.0f / a : 0.0f;
            d[i] = ToByte(acc[i] * inv);
            d[i + 1] = ToByte(acc[i + 1] * inv);
            d[i + 2] = ToByte(acc[i + 2] * inv);
            d[i + 3] = ToByte(a);
        }
    } else {
        for (size_t i = 0; i < n; ++i)
            d[i] = ToByte(acc[i]);
    }
}

} // namespace

bool ResampleRaster(const Raster& src, Raster& dst, Filter filter, std::string& error)
{
    const uint32_t ch = src.channels, outW = dst.width, outH = dst.height;
    Weights wx, wy;
    if (!BuildWeights(src.width, outW, filter, wx) || !BuildWeights(src.height, outH, filter, wy) ||
        !AllocRaster(dst, outW, outH, ch, error)) {
        if (error.empty())
            error = "out of memory for resampling";
        return false;
    }
    const size_t inFloats = size_t(src.width) * ch, rowFloats = size_t(outW) * ch;
    std::vector<float> line, out;
    std::deque<std::vector<float>> open;  // accumulators of output rows firstOpen, firstOpen + 1, ...
    std::vector<std::vector<float>> spare;
    try {
        line.resize(inFloats);
        out.resize(rowFloats);
    } catch (const std::bad_alloc&) {
        error = "out of memory for resampling";
        return false;
    }
    uint32_t firstOpen = 0, nextOpen = 0;
    for (uint32_t row = 0; row < src.height && firstOpen < outH; ++row) {
        // Output rows whose window starts here open (windows move forward only).
        while (nextOpen < outH && wy.start[nextOpen] <= row) {
            std::vector<float> acc;
            if (!spare.empty()) {
                acc = std::move(spare.back());
                spare.pop_back();
            }
            try {
                acc.assign(inFloats, 0.0f);
            } catch (const std::bad_alloc&) {
                error = "out of memory for resampling";
                return false;
            }
            open.push_back(std::move(acc));
            ++nextOpen;
        }
        LoadRow(src, row, line.data());
        for (uint32_t oy = firstOpen; oy < nextOpen; ++oy) {
            const uint32_t k = row - wy.start[oy];
            if (k >= wy.count[oy])
                continue;
            const float wk = wy.w[size_t(oy) * wy.taps + k];
            float* __restrict c = open[oy - firstOpen].data();
            const float* __restrict sl = line.data();
            for (size_t i = 0; i < inFloats; ++i)
                c[i] += wk * sl[i];
        }
        // Output rows whose window ends here are complete (in order: the ends
        // move forward only).
        while (firstOpen < nextOpen && wy.start[firstOpen] + wy.count[firstOpen] - 1 <= row) {
            const uint32_t oy = firstOpen;
            std::vector<float>& column = open.front();
            switch (ch) {
            case 1: ScaleRow<1>(column.data(), wx, outW, out.data()); break;
            case 3: ScaleRow<3>(column.data(), wx, outW, out.data()); break;
            default: ScaleRow<4>(column.data(), wx, outW, out.data()); break;
            }
            StoreRow(out.data(), rowFloats, ch, &dst.pixels[size_t(oy) * rowFloats]);
            spare.push_back(std::move(column));
            open.pop_front();
            ++firstOpen;
        }
    }
    return firstOpen == outH;
}

} // namespace czplatform::image::detail
