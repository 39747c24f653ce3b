// A shared object that loads but is no libxml2: the program must refuse a Metalink with the
// reason, not crash on a function that is not there.
int xml_stand_in(void) {
  return 0;
}
