// Support code shared by all test programs (keeps the support library non-empty).
namespace zelk::testsupport {
int linked = 1;
}
