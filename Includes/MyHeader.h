// Common definitions of the robot program.
#ifndef MYHEADER_H
#define MYHEADER_H

#include <sys/stat.h>

#define FILE_MODE (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)  // 0644
// The node's command queue, record and semaphore: its own user and the group of the robot's
// programs read and write them, nobody else.
#define NODE_CHANNEL_MODE (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP)                       // 0660
#define DIR_MODE (S_IRUSR | S_IWUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH)  // 0755

#endif
