// The robot object: the serial link plus the latest known state of the robot.
#ifndef CHASSISHUB_H
#define CHASSISHUB_H

#include "SerialLink.h"

typedef struct Point_t {
    float x;
    float y;
} point_t;

static_assert(sizeof(Point_t) == 8, "Point_t layout");
static_assert(offsetof(Point_t, y) == 4, "Point_t layout");

#endif
