#pragma once

#include <string>

// sim-draw <width> <height> [<updates>] [<band>]: see sim_draw.cpp.
void simDraw(const std::string& arguments);
