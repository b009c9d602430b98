// SPDX-License-Identifier: ISC
// The yardstick: only the file operations sorting a spool cannot avoid, and
// none of spoolsort's logic. List the directory once; per execute file open,
// read, close; per selected pair look at the execute file's target name,
// open and fstat the data file, create and write the header file, read the
// data file's header, two renames. Usage: floor [--durable] INPUT OUTPUT ACCOUNT
//
// --durable: the simple sequential way to keep every header on the disk
// before its pair moves, as a careful peer would: fdatasync on each header
// file before its renames, and both directories synced at the end.
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const bool durable = argc == 5 && std::strcmp(argv[1], "--durable") == 0;
    if (argc != 4 + (durable ? 1 : 0))
        return 2;
    argv += durable ? 1 : 0;
    const std::string in = argv[1], out = argv[2], account = argv[3];
    std::vector<std::string> names;
    DIR* dir = opendir(in.c_str());
    if (dir == nullptr)
        return 1;
    while (const dirent* e = readdir(dir)) {
        const std::size_t n = std::strlen(e->d_name);
        if (n > 2 && e->d_name[n - 2] == '.' && (e->d_name[n - 1] == 'X' || e->d_name[n - 1] == 'x'))
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    static char text[16384], data[16384];
    for (const auto& name : names) {
        const std::string x = in + "/" + name;
        const int fd = open(x.c_str(), O_RDONLY);
        const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
        close(fd);
        if (n <= 0 || memmem(text, static_cast<std::size_t>(n), account.data(), account.size()) == nullptr)
            continue;
        std::string d = x;
        d.back() = name.back() == 'X' ? 'D' : 'd';
        const std::string h = out + "/" + name.substr(0, name.size() - 1) + "h";
        // Whether OUTPUT holds the execute file's name already, and the data
        // file's type and mode for the header file.
        struct stat st = {};
        if (fstatat(AT_FDCWD, (out + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        const int dfd = open(d.c_str(), O_RDONLY);
        if (fstat(dfd, &st) != 0)
            st.st_mode = 0600;
        const int hfd = open(h.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
        const ssize_t m = read(dfd, data, sizeof data);
        close(dfd);
        const char* end =
            m > 0 ? static_cast<const char*>(memmem(data, static_cast<std::size_t>(m), "\r\n\r\n", 4)) : nullptr;
        const std::size_t header = end != nullptr ? static_cast<std::size_t>(end - data) + 2 : 0;
        std::memmove(text + n, data, std::min(header, sizeof text - static_cast<std::size_t>(n)));
        if (write(hfd, text, static_cast<std::size_t>(n) + header) < 0 || (durable && fdatasync(hfd) != 0) ||
            close(hfd) != 0)
            return 1;
        rename(x.c_str(), (out + "/" + name).c_str());
        rename(d.c_str(), (out + "/" + name.substr(0, name.size() - 1) + (name.back() == 'X' ? "D" : "d")).c_str());
    }
    if (durable) {
        for (const std::string& d : {in, out}) {
            const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || fsync(fd) != 0)
                return 1;
            close(fd);
        }
    }
    return 0;
}
