// Cadenzio entry point. The application loop comes with the user interface;
// until then a normal start ends after start-up.
int main()
{
    return 0;
}
