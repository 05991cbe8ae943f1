// The small album covers of the result lists (album art, trueprint): each
// album's picture decoded once and kept, scaled to twice the cell's points
// so that it stays sharp on a high-density screen, and the white disc in
// place of a cover that is missing or does not decode.
#pragma once

#include <QHash>
#include <QPixmap>

#include <cstdint>
#include <string>

class CZAlbumCovers {
public:
    explicit CZAlbumCovers(int points) : mPoints(points) {}

    // The cover of `album` from its picture bytes (empty without a cover).
    QPixmap cover(int64_t album, const std::string& picture);
    // Forgets one album's cover (its picture changed), or all of them.
    void remove(int64_t album) { mCovers.remove(album); }
    void clear() { mCovers.clear(); }

private:
    QPixmap scaled(const QImage& image) const;

    int mPoints;
    QHash<qint64, QPixmap> mCovers;
    QPixmap mPlaceholder;
};
