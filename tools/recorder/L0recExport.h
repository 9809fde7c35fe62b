// l0rec's export subcommand: `argv` are the words after "export".
#ifndef L0RECEXPORT_H
#define L0RECEXPORT_H

int L0recExport(int argc, char** argv);

#endif
