// A library for the library search tests to find, or not, where the loader looks.
extern "C" __declspec(dllexport) int kelvaneProbeLibrary()
{
    return 42;
}
