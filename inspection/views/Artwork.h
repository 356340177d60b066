#pragma once
// The program's own pictures, drawn with QPainter (no image files to ship
// or lose): its icon, and the animation's scenes that play when the engine
// folder brings no movie of its own.
#include "inspection/session/InspectionView.h"

#include <QIcon>
#include <QImage>
#include <QSize>

namespace Lookglass {

// The sizes the icon is drawn at, so no size is a blurred scaling.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// A magnifying glass over a report page, on a rounded teal square.
QImage DrawLookglassIcon(int size);
// Every size of kIconSizes.
QIcon LookglassIcon();

// The inspecting scene loops through this many frames, one per kFrameMs:
// the glass reads the report's rows one by one, ticking each off.
inline constexpr int kInspectingFrames = 40;
inline constexpr int kFrameMs = 80;

// One frame of a scene, opaque, at the given size. The ends have one
// picture each: Complete every row ticked and a green tick beside them;
// NoReport no row ticked and a red cross; NotInspected no row ticked and an
// amber exclamation mark.
QImage DrawAnimationFrame(AnimationScene scene, int frame, const QSize& size);

} // namespace Lookglass
