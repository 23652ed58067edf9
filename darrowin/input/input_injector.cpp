/*
 * Decides whether a pointer position sits in a screen corner; positions beyond an edge count too.
 */
#include "darrowin/input/input_injector.h"

namespace darrowin {

bool is_screen_corner(ScreenSize screen, int x, int y) {
  const bool at_x_edge = x <= 0 || x >= screen.width - 1;
  const bool at_y_edge = y <= 0 || y >= screen.height - 1;
  return at_x_edge && at_y_edge;
}

}  // namespace darrowin
