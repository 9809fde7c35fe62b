// Linked against every installed module: the check is that their interfaces (headers,
// OpenCV, threads, sanitizer runtime) resolve in an outside project and the program loads.
int main() {
    return 0;
}
