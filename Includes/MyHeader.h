// Common definitions of the robot program.
#ifndef MYHEADER_H
#define MYHEADER_H

#include <sys/stat.h>

#define FILE_MODE (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)                               // 0644
#define DIR_MODE (S_IRUSR | S_IWUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH)  // 0755

#endif
