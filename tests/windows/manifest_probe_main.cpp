// Carries the console's manifest resource and nothing else; the manifest test reads it.
int main() { return 0; }
