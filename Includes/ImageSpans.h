// Small value records for parts of a camera picture, in integer pixel coordinates. Values
// are stored as given: no ordering or range is imposed.
#ifndef IMAGESPANS_H
#define IMAGESPANS_H

// A rectangular region given by its four edges.
class piece {
public:
    piece(int _zuo, int _you, int _shang, int _xia);
    void setpiece(int _zuo, int _you, int _shang, int _xia);
    int readz() const;  // left edge
    int ready() const;  // right edge
    int reads() const;  // top edge
    int readx() const;  // bottom edge

private:
    int zuo;
    int you;
    int shang;
    int xia;
};

// A run of pixels from start to end with one colour value.
class myline {
public:
    myline(int _start, int _end, int _colr);
    void setline(int _start, int _end, int _colr);
    int reads() const;
    int reade() const;
    int readc() const;

private:
    int start;
    int end;
    int colr;
};

#endif
