// The grid map's attribute record and constants, shared by the map's users.
#ifndef GRID_MAP_CORE_H
#define GRID_MAP_CORE_H

#include <cstdint>

typedef struct Map_Attr_t {
    uint32_t map_sizeX;      // cells
    uint32_t map_sizeY;      // cells
    uint32_t map_grid_size;  // cell edge in physical units
    uint32_t index_offsetX;
    uint32_t index_offsetY;
    float global_X_direction;
} Map_Attr_t;

constexpr int Map_Default_GridSize = 40;
constexpr int Map_Default_SizeX = 500;
constexpr int Map_Default_SizeY = 500;
constexpr int Map_Index_OffsetX = Map_Default_SizeX / 2;
constexpr int Map_Index_OffsetY = Map_Default_SizeY / 2;

// Values a map cell holds.
constexpr int CellUnknown = 127;
constexpr int CellUpCovered = 255;
constexpr int CellDrop = 0;

#endif
