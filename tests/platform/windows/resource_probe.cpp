// Holds the program's resources for the tests; does nothing.
int main() { return 0; }
