// qlnb-shapes: the list of the statement shapes the clinic client sends,
// for the server's strict statement policy (vvserver --shapes). The shapes
// are those of every statement of the client's statement module, sorted
// and each once, after two comment lines; a many-row insert says how many
// rows it carries at most.
//
//   qlnb-shapes                      prints the list
//   qlnb-shapes --write FILE         writes it into FILE (server/qlnb-statements.txt)

#include "client/statements/shapelist.h"

#include <algorithm>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    std::string out;
    if (argc == 3 && std::string(argv[1]) == "--write") {
        out = argv[2];
    } else if (argc != 1) {
        std::cerr << "usage: qlnb-shapes [--write FILE]\n";
        return 2;
    }
    std::string list;
    try {
        list = qlnb::sql::shapeListText();
    } catch (const std::exception &e) {
        std::cerr << "qlnb-shapes: " << e.what() << "\n";
        return 1;
    }
    std::size_t shapes = 0;
    for (std::size_t at = 0; at < list.size(); at = list.find('\n', at) + 1)
        shapes += list[at] != '#';
    if (out.empty()) {
        std::cout << list;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << list;
    f.close();
    if (!f) {
        std::cerr << "qlnb-shapes: cannot write " << out << "\n";
        return 1;
    }
    std::cout << out << ": " << shapes << " shapes\n";
    return 0;
}
