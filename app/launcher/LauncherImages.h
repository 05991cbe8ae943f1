// The pictures of the launcher's tiles ("Launcher-AlbumArt", "Launcher-IDTag",
// "Launcher-Dedup", "Launcher-Trueprint", "Help"), drawn as vector shapes so
// that they stay sharp at any screen scale.
#pragma once

#include <QIcon>
#include <QString>

QIcon LauncherImage(const QString& name);
