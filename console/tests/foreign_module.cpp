// A shared object that is not the RDP console module: what the module tests copy under
// the module's name to see it refused as one of another build.

extern "C" __attribute__((visibility("default"))) int stallwick_foreign_module()
{
    return 1;
}
