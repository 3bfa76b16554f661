// A tiny translation unit: built as a relocatable object and as a linked executable
// for the linked-object query.
int tuskel_fixture_value(int x) { return x * 3 + 1; }

#ifdef TUSKEL_FIXTURE_MAIN
int main() { return tuskel_fixture_value(0) == 1 ? 0 : 1; }
#endif
