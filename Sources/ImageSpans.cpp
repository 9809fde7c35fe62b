/*
 * Two plain value types, piece with four ints and myline with three, store what they are given
 * unchecked, so a start above its end is kept as is.
 */
#include "ImageSpans.h"

piece::piece(int _zuo, int _you, int _shang, int _xia)
    : zuo(_zuo), you(_you), shang(_shang), xia(_xia) {}

void piece::setpiece(int _zuo, int _you, int _shang, int _xia) {
    zuo = _zuo;
    you = _you;
    shang = _shang;
    xia = _xia;
}

int piece::readz() const {
    return zuo;
}
// Gives back you; it is no readiness test.
int piece::ready() const {
    return you;
}
int piece::reads() const {
    return shang;
}
int piece::readx() const {
    return xia;
}

myline::myline(int _start, int _end, int _colr) : start(_start), end(_end), colr(_colr) {}

void myline::setline(int _start, int _end, int _colr) {
    start = _start;
    end = _end;
    colr = _colr;
}

// Unlike piece::reads, which returns shang, this returns start.
int myline::reads() const {
    return start;
}
int myline::reade() const {
    return end;
}
int myline::readc() const {
    return colr;
}
