// The command runner: no shell, quotes group words, no LD_PRELOAD and no
// inherited descriptors in the child.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit_test.h"

namespace {

int waitFor(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Command, SplitsAtBlanksAndKeepsQuotedWordsTogether) {
    struct Case {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"./bin/tracor", {"./bin/tracor"}},
        {"  a   b\tc  ", {"a", "b", "c"}},
        {"aplay -t raw 'my file.pcm'", {"aplay", "-t", "raw", "my file.pcm"}},
        {"echo \"it's\" 'say \"hi\"'", {"echo", "it's", "say \"hi\""}},
        {"x\"y z\"w ''", {"xy zw", ""}},
        {"", {}},
        {"'unclosed quote", {"unclosed quote"}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.words, MMSCommand::split(c.line)) << c.line;
}

TEST(Command, RunsTheProgramWithItsArgumentsAndAClearedEnvironment) {
    std::string out = ::testing::TempDir() + "/command_out.txt";
    setenv("LD_PRELOAD", "", 1);
    setenv("GUIKIT_TEST_MARK", "kept", 1);
    int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 0);
    // The shell here is the program run, not the runner's: it reports what it got.
    pid_t pid = MMSCommand::execute(
        "/bin/sh -c 'printf \"%s|\" \"$@\" > " + out +
        "; env | grep -c ^LD_PRELOAD= >> " + out + "; echo \" $GUIKIT_TEST_MARK\" >> " + out +
        "; ls /proc/self/fd | wc -l >> " + out + "' sh one 'two words' \"$HOME\"");
    close(leaked);
    unsetenv("LD_PRELOAD");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, waitFor(pid));
    std::istringstream got(slurp(out));
    std::string args, mark, fds;
    std::getline(got, args);  // the arguments, then the count of LD_PRELOAD lines
    std::getline(got, mark);
    std::getline(got, fds);
    EXPECT_EQ("one|two words|$HOME|0", args);  // no shell expanded $HOME
    EXPECT_EQ(" kept", mark);
    EXPECT_EQ(4, std::atoi(fds.c_str()));  // 0, 1, 2 and the one ls reads
}

TEST(Command, AProgramThatCannotRunEndsTheChildWithOne) {
    pid_t pid = MMSCommand::execute("/no/such/program --flag");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, waitFor(pid));
    EXPECT_EQ(-1, MMSCommand::execute("   "));
}
