/* A library in padbridge's place whose version word is not the one the
 * runtime takes: the load must fail before any export is looked up. */
__attribute__((visibility("default"))) const unsigned int recomp_api_version = 2;
